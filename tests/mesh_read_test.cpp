// Meshes as tools export them: ASCII and binary STL through kel_read_mesh, and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::fails;
using testing_support::scratch;
using testing_support::write_file;

namespace {

// A binary STL file of count records, each the triangle (0,0,0) (10,0,0) (0,20,5) moved by its
// index in x, and what the count word says.
std::string binary(const std::string &header, uint32_t declared, uint32_t count) {
  // The count word and the number of records are separate arguments, so a caller can make a file
  // whose count lies. With both at 3 the result is 80 + 4 + 3 * 50 = 234 bytes.
  std::string s = header;
  // Pads a short header with zeros and cuts a long one, so the count always starts at byte 80.
  s.resize(80, '\0');
  // Appends four bytes in the machine's own order; STL is little-endian, so the files come out
  // right on a little-endian host.
  auto put = [&](const void *p) { s.append(static_cast<const char *>(p), 4); };
  put(&declared);
  for (uint32_t k = 0; k < count; ++k) {
    const float x = float(k);
    // The normal first, then three vertices. Record k reaches from x = k to k + 10, which lets the
    // largest x tell how many records were read.
    const float values[12] = {0, 0, 1, x, 0, 0, x + 10, 0, 0, x, 20, 5};
    for (const float &f : values) put(&f);
    // The two attribute bytes that close a record and bring it to 50 bytes; without them every
    // later record would be read out of step.
    s.append(2, '\0');
  }
  return s;
}

// The first solid has one item per line, the second runs several together and breaks inside its
// loop, so line ends can only count as white space. The numbers cover exponents, a plus sign, a
// bare point on either side and hexadecimal. The refusal cases below count lines in this text:
// adding or moving one changes their expected messages.
const char *const two_solids =
    "solid first\n"
    "  facet normal 0 0 1\n"
    "    outer loop\n"
    "      vertex 0 0 0\n"
    "      vertex 1.5e1 0 0\n"
    "      vertex 0 2E1 5\n"
    "    endloop\n"
    "  endfacet\n"
    "endsolid first\n"
    "solid second\n"
    "facet normal 0 0 -1 outer loop vertex -1 -2 -3 vertex +4 -5. .5\n"
    "vertex 0x1p3 8 -9 endloop endfacet\n"
    "endsolid\n";

std::string file(const std::string &name, const std::string &bytes) {
  const std::string path = scratch() + "/" + name;
  write_file(path, bytes);
  return path;
}

std::string crlf(std::string text) {
  // The insertion pushes the newline to at + 1, so the step of 2 passes it; a smaller step would
  // find the same newline again without end.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
  return text;
}

}  // namespace

TEST(ReadMesh, AsciiSolidsInFileOrderWithTheirBounds) {
  for (const std::string &text : {std::string(two_solids), crlf(two_solids)}) {
    const std::string name = file("text.stl", text);
    kel_vars v = init_vars();
    const std::string out = capture([&] { kel_read_mesh(&v, name.c_str()); });
    EXPECT_EQ(out, "read " + name +
                       "\n"
                       "   number of triangles: 2\n"
                       "   xmin, xmax: -1.000000 15.000000\n"
                       "   ymin, ymax: -5.000000 20.000000\n"
                       "   zmin, zmax: -9.000000 5.000000\n");
    ASSERT_NE(v.mesh, nullptr);
    const kel_triangle_type *a = v.mesh->first, *b = v.mesh->last;
    // Both solids end up in one doubly linked list, in file order.
    ASSERT_TRUE(a && b && a->next == b && b->previous == a && !b->next);
    EXPECT_EQ(v.mesh->number, 2u);
    EXPECT_FLOAT_EQ(a->vertex2[0], 15);
    EXPECT_FLOAT_EQ(b->normal[2], -1);
    EXPECT_FLOAT_EQ(b->vertex2[2], 0.5f);
    EXPECT_FLOAT_EQ(b->vertex3[0], 8);  // a hexadecimal float
  }
}

// A binary file whose header starts with "solid" is binary when its size is exact, and its
// records are those kel_read_stl reads.
TEST(ReadMesh, BinaryAsKelReadStlReadsIt) {
  // Three records of 50 bytes after the 84 make exactly the size the count calls for, which
  // outweighs the leading "solid".
  const std::string name = file("binary.stl", binary("solid exported by a tool", 3, 3));
  kel_vars a = init_vars(), b = init_vars();
  const std::string mesh_out = capture([&] { kel_read_mesh(&a, name.c_str()); });
  const std::string stl_out = capture([&] { kel_read_stl(&b, name.c_str()); });
  EXPECT_EQ(mesh_out, stl_out);
  const kel_triangle_type *s = a.mesh->first, *t = b.mesh->first;
  // The 36 bytes are nine floats: the comparison starts at vertex1 and relies on vertex2 and
  // vertex3 following it directly in the struct. Normals are not compared.
  for (; s && t; s = s->next, t = t->next) EXPECT_EQ(0, std::memcmp(s->vertex1, t->vertex1, 36));
  // Both lists must run out together, or one reader returned more triangles than the other.
  EXPECT_TRUE(!s && !t);
  EXPECT_EQ(0, std::memcmp(a.mesh->min, b.mesh->min, sizeof a.mesh->min));
  EXPECT_EQ(0, std::memcmp(a.mesh->max, b.mesh->max, sizeof a.mesh->max));
}

TEST(ReadMesh, RefusesWithWhatToDo) {
  const std::string text = two_solids;
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string t = text;
    // Changes the first match only; a string that is not in the text makes replace throw.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct refusal {
    const char *what;
    std::string bytes, line;  // the line after "kel: oops -- FILE"
  };
  // The sizes follow from 84 + 50 per record: 256 records are 12884 bytes where a count of 10
  // makes 584. The value 1e39 is a valid number but beyond the range of a float, so it is refused
  // as infinite and not as a misspelling.
  const refusal cases[] = {
      {"misspelt keyword", replaced("      vertex 1.5e1", "      vertx 1.5e1"),
       " line 5: expected 'vertex', found 'vertx': fix the line or export the mesh again\n"},
      {"not a number", replaced("2E1", "2E1x"),
       " line 6: expected a number, found '2E1x': fix the line or export the mesh again\n"},
      {"cut short", text.substr(0, text.find("endloop")),
       " line 7: expected 'endloop', found the end of the file: fix the line or export the mesh again\n"},
      {"no endsolid", text.substr(0, text.find("endsolid first")),
       " line 9: expected 'facet' or 'endsolid', found the end of the file: fix the line or export the mesh "
       "again\n"},
      {"text after a solid", text + "garbage\n",
       " line 14: expected 'solid' or the end of the file, found 'garbage': fix the line or export the mesh again\n"},
      {"infinite vertex", replaced("vertex 0x1p3 8", "vertex 0x1p3 1e39"),
       ": triangle 2 has a vertex that is not a finite number: fix the mesh or export it again\n"},
      {"nan vertex", replaced("-5. .5", "-5. nan"),
       ": triangle 2 has a vertex that is not a finite number: fix the mesh or export it again\n"},
      {"no triangles", "solid empty\nendsolid empty\n", " holds no triangles: give a mesh with its surface\n"},
      {"binary, no triangles", binary("", 0, 0), " holds no triangles: give a mesh with its surface\n"},
      {"count below the records", binary("", 10, 256),
       " is 12884 bytes, but its count of 10 triangles makes 584: export the mesh again\n"},
      {"count above the records", binary("solid", 3, 2),
       " is 184 bytes, but its count of 3 triangles makes 234: export the mesh again\n"},
      {"header only", std::string(40, '\0'),
       " is shorter than an STL header and count (84 bytes): give a binary or an ASCII STL file\n"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = file("bad.stl", c.bytes);
    kel_vars v = init_vars();
    EXPECT_EQ(fails([&] { kel_read_mesh(&v, name.c_str()); }), "kel: oops -- " + name + c.line);
    // A refused read must leave no partly filled mesh behind.
    EXPECT_EQ(v.mesh, nullptr);
  }
}

// From a pipe the count rules: the records it declares are read, and a short pipe is refused;
// ASCII comes through a pipe too.
TEST(ReadMesh, PipesKeepTheCountsRule) {
  const std::string fifo = scratch() + "/mesh.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened, so the writer needs a process of its own.
  // The read passed in must open the FIFO, or the child never gets past fopen and waitpid hangs.
  auto through = [&](const std::string &bytes, const std::function<void()> &read) {
    const pid_t child = fork();
    if (child == 0) {
      FILE *f = std::fopen(fifo.c_str(), "wb");
      if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
      // Leaves without the exit handlers and stdio buffers inherited from the test process.
      _exit(0);
    }
    read();
    int status = 0;
    waitpid(child, &status, 0);
  };
  kel_vars v = init_vars();
  through(binary("", 2, 5), [&] { capture([&] { kel_read_mesh(&v, fifo.c_str()); }); });
  ASSERT_NE(v.mesh, nullptr);
  EXPECT_EQ(v.mesh->number, 2u);
  // Two records reach x = 1 + 10 = 11; reading all five would give 14.
  EXPECT_FLOAT_EQ(v.mesh->max[0], 11);
  kel_vars w = init_vars();
  through(binary("", 4, 3), [&] {
    EXPECT_EQ(fails([&] { kel_read_mesh(&w, fifo.c_str()); }),
              "kel: oops -- " + fifo + " holds fewer than the 4 triangles its count declares: give the whole file\n");
  });
  kel_vars t = init_vars();
  through(two_solids, [&] { capture([&] { kel_read_mesh(&t, fifo.c_str()); }); });
  ASSERT_NE(t.mesh, nullptr);
  EXPECT_EQ(t.mesh->number, 2u);
}
