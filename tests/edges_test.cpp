/*
 * Checks kel_edges on small rasters drawn as text. A drawing is turned into samples, kel_edges
 * marks them in place and returns a count, and the samples are drawn back for comparison with the
 * expected picture. A pixel inside is marked when one of its four side neighbours is not; a
 * diagonal gap or the raster's border is no reason.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace {

// Rows of '.' (0, empty), '#' (1, interior), 'E' (3, interior | edge), '2' (edge alone).
kel_vars raster(const std::vector<std::string> &rows) {
  kel_vars v = init_vars();
  v.ny = static_cast<uint32_t>(rows.size());
  // Row 0 sets the width for every row, so the rows must be equally long; an empty drawing gives 0
  // x 0 without touching rows[0].
  v.nx = v.ny ? static_cast<uint32_t>(rows[0].size()) : 0;
  v.nz = 1;
  v.bit_depth = 8;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) {
      const char c = rows[i][j];
      v.array[i][j] = c == '#' ? 1 : c == 'E' ? 3 : c == '2' ? 2 : 0;
    }
  return v;
}

std::vector<std::string> picture(const kel_vars &v) {
  std::vector<std::string> rows;
  for (uint32_t i = 0; i < v.ny; ++i) {
    std::string row;
    for (uint32_t j = 0; j < v.nx; ++j) {
      const uint32_t s = v.array[i][j];
      // A sample other than 0 to 3 becomes '?', which no expected picture holds, so a stray bit
      // fails the comparison.
      row += s == 1 ? '#' : s == 3 ? 'E' : s == 2 ? '2' : s == 0 ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// The count covers pixels that already had the edge bit. The rectangle has 4 x 3 = 12 pixels with
// 2 enclosed, giving 10; "samples with the edge bit" gives 4 though only two are newly marked.
TEST(Edges, Shapes) {
  struct {
    const char *name;
    std::vector<std::string> in, out;
    int count;
  } cases[] = {
      {"nothing inside", {"....", "....", "...."}, {"....", "....", "...."}, 0},
      {"filled: the border is no reason", {"####", "####", "####"}, {"####", "####", "####"}, 0},
      {"single pixel", {".....", "..#..", "....."}, {".....", "..E..", "....."}, 1},
      {"rectangle gets its outline",
       {"......", ".####.", ".####.", ".####.", "......"},
       {"......", ".EEEE.", ".E##E.", ".EEEE.", "......"},
       10},
      {"shape on the top border", {".###.", ".###.", ".###.", "....."}, {".E#E.", ".E#E.", ".EEE.", "....."}, 7},
      {"top row, its own neighbours", {"###.", "####", "####"}, {"##E.", "###E", "####"}, 2},
      {"bottom row, independently of the top", {"####", "####", "#.##"}, {"####", "#E##", "#.E#"}, 2},
      {"left and right columns", {"#..#", "#..#", "#..#", "#..#"}, {"#..#", "E..E", "E..E", "#..#"}, 4},
      {"corners are never marked", {"#..#", "....", "#..#"}, {"#..#", "....", "#..#"}, 0},
      {"two rows", {".##.", "...."}, {".EE.", "...."}, 2},
      // a marked pixel still counts as inside, as neighbour and as candidate; edge alone does not
      {"samples with the edge bit", {"....", ".EE.", ".##.", "...."}, {"....", ".EE.", ".EE.", "...."}, 4},
      {"edge bit alone is not inside", {"###", "#2#", "###"}, {"#E#", "E2E", "#E#"}, 4},
  };
  for (const auto &c : cases) {
    kel_vars v = raster(c.in);
    EXPECT_EQ(kel_edges(&v), c.count) << c.name;
    EXPECT_EQ(picture(v), c.out) << c.name;
    // Running it again marks the same pixels and counts them again.
    EXPECT_EQ(kel_edges(&v), c.count) << c.name << ", second run";
    EXPECT_EQ(picture(v), c.out) << c.name << ", second run";
  }
}

// Both '#' in ".#.#." have empty neighbours, so the 0 comes from the raster's size.
TEST(Edges, NarrowerOrLowerThanTwoIsLeftAlone) {
  for (const auto &rows : std::vector<std::vector<std::string>>{{".#.#."}, {".", "#", "."}, {"#"}, {}}) {
    kel_vars v = raster(rows);
    EXPECT_EQ(kel_edges(&v), 0);
    EXPECT_EQ(picture(v), rows);
  }
}

}  // namespace
