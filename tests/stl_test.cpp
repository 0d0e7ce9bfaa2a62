// Binary STL input: headers, records in file order, bounds, refused and short files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::fails;
using testing_support::scratch;
using testing_support::write_file;

namespace {

struct facet {
  float normal[3], a[3], b[3], c[3];
  uint16_t attribute;
};

void put32(std::string &s, uint32_t u) {
  for (int i = 0; i < 4; ++i) s.push_back(char(u >> (8 * i) & 0xff));
}

void putf(std::string &s, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  put32(s, u);
}

// A binary STL file: the header padded with zero bytes to 80, the count, the records.
std::string stl(const std::string &header, uint32_t count, const std::vector<facet> &facets) {
  std::string s = header;
  s.resize(80, '\0');
  put32(s, count);
  for (const facet &f : facets) {
    for (const float *v : {f.normal, f.a, f.b, f.c})
      for (int i = 0; i < 3; ++i) putf(s, v[i]);
    s.push_back(char(f.attribute & 0xff));
    s.push_back(char(f.attribute >> 8));
  }
  return s;
}

std::string file(const std::string &bytes) {
  std::string name = scratch() + "/part.stl";
  write_file(name, bytes);
  return name;
}

const facet one = {{0, 0, 100}, {0, 0, 0}, {10, 0, 0}, {0, 20, 5}, 0};

}  // namespace

TEST(ReadStl, RecordsInFileOrderWithTheirBoundsReport) {
  facet second = {{1.5f, -2, 3}, {-1, 2, -3}, {4, -5, 6}, {7, 8, -9}, 0xBEEF};
  std::string name = file(stl("solid part", 2, {one, second}) + "trailing bytes are not read");
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_stl(&v, name.c_str()); });
  EXPECT_EQ(out, "read " + name +
                     "\n"
                     "   number of triangles: 2\n"
                     "   xmin, xmax: -1.000000 10.000000\n"
                     "   ymin, ymax: -5.000000 20.000000\n"
                     "   zmin, zmax: -9.000000 6.000000\n");
  kel_mesh_type *m = v.mesh;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->number, 2u);
  EXPECT_EQ(m->current, nullptr);
  kel_triangle_type *a = m->first, *b = m->last;
  ASSERT_NE(a, b);
  EXPECT_EQ(a->previous, nullptr);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(0, memcmp(a->vertex3, one.c, sizeof one.c));
  EXPECT_EQ(0, memcmp(b->normal, second.normal, sizeof second.normal));
  EXPECT_EQ(0, memcmp(b->vertex1, second.a, sizeof second.a));
  EXPECT_EQ(0, memcmp(b->vertex2, second.b, sizeof second.b));
  EXPECT_EQ(0, memcmp(b->vertex3, second.c, sizeof second.c));
  EXPECT_EQ(b->attribute, 0xBEEF);
}

TEST(ReadStl, TheNormalNeverWidensTheBounds) {
  std::string name = file(stl("", 1, {one}));
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_stl(&v, name.c_str()); });
  EXPECT_NE(out.find("   xmin, xmax: 0.000000 10.000000\n"
                     "   ymin, ymax: 0.000000 20.000000\n"
                     "   zmin, zmax: 0.000000 5.000000\n"),
            std::string::npos)
      << out;
}

TEST(ReadStl, BoundsStartAtPlusMinusTenToTheTen) {
  // All x beyond 1e10: the minimum keeps its start value. NaN coordinates change nothing.
  float nan = std::nanf("");
  facet far = {{0, 0, 0}, {2e10f, nan, 1}, {3e10f, 1, nan}, {4e10f, 2, 3}, 0};
  std::string name = file(stl("", 1, {far}));
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_stl(&v, name.c_str()); });
  EXPECT_NE(out.find("   xmin, xmax: 10000000000.000000 40000000000.000000\n"
                     "   ymin, ymax: 1.000000 2.000000\n"
                     "   zmin, zmax: 1.000000 3.000000\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::isnan(v.mesh->first->vertex1[1]));
}

TEST(ReadStl, CountZeroIsAnEmptyMesh) {
  std::string name = file(stl("", 0, {one}));  // a record past the count is not read
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_stl(&v, name.c_str()); });
  EXPECT_EQ(out, "read " + name +
                     "\n"
                     "   number of triangles: 0\n"
                     "   xmin, xmax: 10000000000.000000 -10000000000.000000\n"
                     "   ymin, ymax: 10000000000.000000 -10000000000.000000\n"
                     "   zmin, zmax: 10000000000.000000 -10000000000.000000\n");
  ASSERT_NE(v.mesh, nullptr);
  EXPECT_EQ(v.mesh->first, nullptr);
  EXPECT_EQ(v.mesh->current, nullptr);
  EXPECT_EQ(v.mesh->last, nullptr);
  EXPECT_EQ(v.mesh->number, 0u);
}

// A header holding "facet" marks a text file, unless the file is exactly as long as its count
// says: some exporters write their own text into a binary header.
TEST(ReadStl, HeadersAsText) {
  struct header_case {
    std::string header;
    bool facet;
  } cases[] = {
      {"solid part\n  facet normal 0 0 1\n    outer loop\n", true},  // the start of a text STL file
      {"binary, 12 facets", true},                                   // "facets" holds "facet"
      {std::string("solid", 5) + '\0' + "facet", false},             // the text ends at the zero
      {std::string(75, 'x') + "facet", true},                        // the last five of 80 bytes
      {std::string(76, 'x') + "facet", false},                       // cut after 80 bytes
  };
  for (const auto &c : cases)
    for (bool exact : {true, false}) {
      SCOPED_TRACE(c.header + (exact ? " (exact size)" : " (one byte more)"));
      std::string name = file(stl(c.header.substr(0, 80), 1, {one}) + (exact ? "" : "\n"));
      kel_vars v = init_vars();
      if (c.facet && !exact) {
        EXPECT_EQ(fails([&] { kel_read_stl(&v, name.c_str()); }),
                  "kel: oops -- " + name + " must be binary STL file\n");
        EXPECT_EQ(v.mesh, nullptr);
      } else {
        capture([&] { kel_read_stl(&v, name.c_str()); });
        ASSERT_NE(v.mesh, nullptr);
        EXPECT_EQ(v.mesh->number, 1u);
        EXPECT_EQ(v.mesh->first->vertex3[1], 20.0f);
      }
    }
}

TEST(ReadStl, ShortFilesAreRefusedBeforeTheMeshIsBuilt) {
  std::string full = stl("", 3, {one, one, one});
  // A text file shorter than the header is still named as text.
  std::string tiny = file("solid x\nfacet normal 0 0 1\n");
  kel_vars v = init_vars();
  EXPECT_EQ(fails([&] { kel_read_stl(&v, tiny.c_str()); }), "kel: oops -- " + tiny + " must be binary STL file\n");
  for (size_t size : {size_t(0), size_t(80), size_t(83)}) {
    std::string name = file(full.substr(0, size));
    EXPECT_EQ(fails([&] { kel_read_stl(&v, name.c_str()); }),
              "kel: oops -- " + name + " is shorter than an STL header and count (84 bytes)\n");
  }
  for (size_t size : {size_t(84), size_t(84 + 50), size_t(84 + 149)}) {
    std::string name = file(full.substr(0, size));
    EXPECT_EQ(fails([&] { kel_read_stl(&v, name.c_str()); }),
              "kel: oops -- " + name + " holds fewer than the 3 triangles its count declares\n");
  }
  std::string huge = file(stl("", 0xFFFFFFFFu, {one}));
  EXPECT_EQ(fails([&] { kel_read_stl(&v, huge.c_str()); }),
            "kel: oops -- " + huge + " holds fewer than the 4294967295 triangles its count declares\n");
  EXPECT_EQ(v.mesh, nullptr);
  EXPECT_EQ(fails([&] { kel_read_stl(&v, "no such file.stl"); }), "kel: oops -- can't open no such file.stl\n");
}

TEST(ReadStl, ShortInputThatIsNotARegularFile) {
  // Through a pipe the size is not known in advance; the cut record is caught while reading.
  kel_vars v = init_vars();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes = stl("", 2, {one, one}).substr(0, 150);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fds[1]);
  std::string name = "/dev/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(fails([&] { kel_read_stl(&v, name.c_str()); }),
            "kel: oops -- " + name + " holds fewer than the 2 triangles its count declares\n");
  close(fds[0]);
  EXPECT_EQ(v.mesh, nullptr);

  // Without a size to compare, a header holding "facet" is taken as text, whole as the file is.
  ASSERT_EQ(pipe(fds), 0);
  bytes = stl("binary, 1 facet", 1, {one});
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fds[1]);
  name = "/dev/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(fails([&] { kel_read_stl(&v, name.c_str()); }), "kel: oops -- " + name + " must be binary STL file\n");
  close(fds[0]);
}
