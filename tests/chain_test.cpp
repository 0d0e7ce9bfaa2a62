// The toolkit's main chain on the bundled board image: PNG, threshold, distance transform and
// offset, direction marking, contour following, .path file, and tolvar's RML.
#include <gtest/gtest.h>

#include <string>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

TEST(Chain, BoardImageToRml) {
  const std::string board = std::string(KEL_SOURCE_DIR) + "/examples/board.png";
  const std::string dir = scratch();
  const std::string path = dir + "/board.path", rml = dir + "/board.rml";

  kel_vars v = init_vars();
  capture([&] {
    kel_read_png(&v, board.c_str());
    kel_threshold(&v, 0.5f);
    kel_distances(&v);
  });
  ASSERT_EQ(v.nx, 1000u);
  ASSERT_EQ(v.ny, 700u);
  int empty = kel_offset(&v, 0.2f);  // a 0.4 mm tool
  EXPECT_GT(empty, 0);
  EXPECT_LT(empty, 1000 * 700);
  // The grown copper, before the marking changes it.
  std::vector<std::vector<bool>> inside(v.ny, std::vector<bool>(v.nx));
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) inside[i][j] = v.array[i][j] == v.interior;
  kel_directions(&v);
  kel_path_start(&v, 3);
  kel_vectorize(&v, 1.1f, 0);
  capture([&] { kel_write_path(&v, path.c_str()); });

  kel_vars back = init_vars();
  capture([&] { kel_read_path(&back, path.c_str()); });
  path_values contours = values_of(back);
  ASSERT_GT(contours.size(), 5u);
  long points = 0;
  int open = 0;
  for (const auto &segment : contours) {
    ASSERT_GE(segment.size(), 2u);
    points += long(segment.size());
    for (const auto &p : segment) {
      ASSERT_EQ(p.size(), 3u);
      ASSERT_LT(uint32_t(p[0]), v.nx);
      ASSERT_LT(uint32_t(p[1]), v.ny);
      EXPECT_TRUE(inside[size_t(p[1])][size_t(p[0])]) << p[0] << "," << p[1];
      EXPECT_EQ(p[2], 0);
    }
    // A contour closes on itself unless the raster's edge cuts it open.
    const auto &a = segment.front(), &b = segment.back();
    bool on_edge = [&](const std::vector<int> &q) {
      return q[0] == 0 || q[1] == 0 || uint32_t(q[0]) == v.nx - 1 || uint32_t(q[1]) == v.ny - 1;
    }(a);
    if (a != b) {
      EXPECT_TRUE(on_edge);
      ++open;
    }
  }
  EXPECT_GT(open, 0);  // the board's traces run off its edges

  result r = run({TOLVAR_EXE, path, rml});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("wrote " + rml + "\n   segments: " + std::to_string(contours.size()) +
                       ", points: " + std::to_string(points - long(contours.size())) + "\n"),
            std::string::npos)
      << r.out;
  std::string bytes = read_file(rml);
  EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1), "PA;PA;VS4.0;!VZ4.0;!PZ0,100;!MC1;\n");
  // The first contour line begins with the tool moving up to the last segment's first point.
  const auto &last = contours.back().front();
  double step_x = float(back.dx * 100 / (back.nx - 1.0)), step_y = float(back.dy * 100 / (back.ny - 1.0));
  std::string second = bytes.substr(bytes.find('\n') + 1);
  std::string x = std::to_string(int(last[0] * step_x)), y = std::to_string(int((double(back.ny) - last[1]) * step_y));
  // A flat three-axis path: every Z at the lower position, 0.
  EXPECT_EQ(second.substr(0, second.find(';', second.find(';') + 1) + 1),
            "PU" + x + "," + y + ";Z" + x + "," + y + ",0;");
}

}  // namespace
