// kel_directions: the rule table, the marking of small rasters, and the marking pass against the
// per-pixel neighbourhood code on random rasters.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "kel/vectorize/rules.h"
#include "tests/support/process.h"

namespace {

// A raster drawn as rows of '#' (interior) and '.' (empty).
kel_vars raster(const std::vector<std::string> &rows) {
  kel_vars v = init_vars();
  v.ny = uint32_t(rows.size());
  v.nx = uint32_t(rows.empty() ? 0 : rows[0].size());
  v.nz = 1;
  v.bit_depth = 8;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) v.array[r][c] = rows[r][c] == '#' ? v.interior : v.empty;
  return v;
}

// The marking drawn back: N E S W for the directions, x for stop, c for corner, 2 for corner2,
// '#' for interior without a code, '.' for anything not interior.
std::vector<std::string> marks(const kel_vars &v) {
  std::vector<std::string> out;
  for (uint32_t r = 0; r < v.ny; ++r) {
    std::string line;
    for (uint32_t c = 0; c < v.nx; ++c) {
      uint32_t p = v.array[r][c], d = p & v.direction_mask;
      char ch = '?';
      if (!(p & v.interior))
        ch = '.';
      else if (p == v.interior)
        ch = '#';
      else if (p != (v.interior | d))
        ch = '?';
      else if (d == v.north)
        ch = 'N';
      else if (d == v.east)
        ch = 'E';
      else if (d == v.south)
        ch = 'S';
      else if (d == v.west)
        ch = 'W';
      else if (d == v.stop)
        ch = 'x';
      else if (d == v.corner)
        ch = 'c';
      else if (d == v.corner2)
        ch = '2';
      line += ch;
    }
    out.push_back(line);
  }
  return out;
}

TEST(Rules, TableHoldsTheCountsOfEachCode) {
  kel_vars v = init_vars();
  const int32_t *table = kel::rules(&v);
  std::map<int, int> counts;
  for (uint32_t i = 0; i < kel::rule_entries; ++i)
    if (table[i]) ++counts[table[i]];
  std::map<int, int> expected = {{v.north, 26}, {v.east, 26}, {v.south, 26}, {v.west, 26}, {v.stop, 20}, {v.corner, 2}};
  EXPECT_EQ(counts, expected);
}

TEST(Rules, EntriesFollowTheDigitLayout) {
  kel_vars v = init_vars();
  const int32_t *table = kel::rules(&v);
  auto digit = [](uint32_t code, int cell) { return (code >> (2 * cell)) & 3; };
  int with_outside = 0;
  for (uint32_t i = 0; i < kel::rule_entries; ++i) {
    if (!table[i]) continue;
    EXPECT_EQ(digit(i, 4), 1u) << "entry " << i << " has a centre that is not interior";
    int outside = 0;
    for (int cell = 0; cell < 9; ++cell) outside += digit(i, cell) == 2;
    if (outside) {
      ++with_outside;
      EXPECT_EQ(outside, 3) << "entry " << i << " must have exactly one side outside";
    }
  }
  // Rules 32 to 39 in four orientations: 12 starts and 20 stops.
  EXPECT_EQ(with_outside, 32);
  // The two corner patterns: NW and SE empty, or NE and SW empty.
  const uint32_t all = 0x15555;  // nine digits of 1
  EXPECT_EQ(table[all & ~(1u << 0) & ~(1u << 16)], v.corner);
  EXPECT_EQ(table[all & ~(1u << 4) & ~(1u << 12)], v.corner);
  EXPECT_EQ(table[all], 0);
  EXPECT_EQ(table[1u << 8], 0);  // isolated pixel
}

struct marking_case {
  const char *name;
  std::vector<std::string> in, out;
};

TEST(Directions, MarksTheWorkedRasters) {
  const marking_case cases[] = {
      {"block", {".....", ".###.", ".###.", ".###.", "....."}, {".....", ".EES.", ".N#S.", ".NWW.", "....."}},
      {"block with a hole",
       {".......", ".#####.", ".#####.", ".##.##.", ".#####.", ".#####.", "......."},
       {".......", ".EEEES.", ".NSWWS.", ".NS.NS.", ".NEENS.", ".NWWWW.", "......."}},
      {"shared corner",
       {".......", ".###...", ".###...", ".#####.", "...###.", "...###.", "......."},
       {".......", ".EES...", ".N#S...", ".NWcES.", "...N#S.", "...NWW.", "......."}},
      {"touching the top edge", {".###.", ".###.", ".###.", "....."}, {".x#S.", ".N#S.", ".NWW.", "....."}},
      {"touching the bottom edge", {".....", ".###.", ".###.", ".###."}, {".....", ".EES.", ".N#S.", ".N#x."}},
      {"touching the left edge",
       {".....", "###..", "###..", "###..", "....."},
       {".....", "EES..", "##S..", "xWW..", "....."}},
      {"touching the right edge",
       {".....", "..###", "..###", "..###", "....."},
       {".....", "..EEx", "..N##", "..NWW", "....."}},
      {"band", {".....", ".....", "#####", "#####", "....."}, {".....", ".....", "EEEEx", "xWWWW", "....."}},
      {"isolated pixel and line",
       {".......", ".#.....", ".......", ".#####.", "......."},
       {".......", ".#.....", ".......", ".#####.", "......."}},
      {"interior everywhere", {"####", "####", "####"}, {"####", "####", "####"}},
      {"one row", {"..###.."}, {"..###.."}},
      {"one column", {".", "#", "#", "#"}, {".", "#", "#", "#"}},
  };
  for (const marking_case &k : cases) {
    kel_vars v = raster(k.in);
    kel_directions(&v);
    EXPECT_EQ(marks(v), k.out) << k.name;
  }
}

TEST(Directions, OnlyTheInteriorBitCounts) {
  kel_vars v = raster({".....", ".###.", ".###.", ".###.", "....."});
  v.array[1][1] = 255;                            // odd grey: interior, reset to its code
  v.array[2][2] = v.interior | v.edge | v.south;  // stale bits are dropped
  v.array[0][0] = 254;                            // even grey: untouched
  v.array[4][4] = v.edge | v.north;               // not interior: untouched
  kel_directions(&v);
  EXPECT_EQ(v.array[1][1], uint32_t(v.interior | v.east));
  EXPECT_EQ(v.array[2][2], uint32_t(v.interior));
  EXPECT_EQ(v.array[0][0], 254u);
  EXPECT_EQ(v.array[4][4], uint32_t(v.edge | v.north));
  EXPECT_EQ(v.array[3][3], uint32_t(v.interior | v.west));
}

TEST(Directions, EmptySizesDoNothing) {
  for (uint32_t nx : {0u, 3u}) {
    kel_vars v = init_vars();
    v.nx = nx;
    v.ny = nx ? 0 : 3;
    v.array = nullptr;  // nothing may be read
    kel_directions(&v);
    EXPECT_EQ(v.array, nullptr);
  }
}

// The pass keeps the neighbourhood in a sliding window; every pixel must get what the per-pixel
// neighbourhood code selects, on every shape of raster, and a second pass must change nothing.
TEST(Directions, AgreesWithTheNeighbourhoodCodeAndIsIdempotent) {
  std::mt19937 random(5);
  const uint32_t sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {17, 5}, {5, 23}, {64, 48}, {83, 40}};
  // Noise at three densities, and blocks of copper wider than the pass's groups of pixels,
  // holding the interior value alone, what a full neighbourhood marks, or stray grey bits.
  for (const auto &size : sizes)
    for (double density : {0.3, 0.5, 0.8, -1.0, -2.0, -3.0}) {
      kel_vars v = init_vars();
      v.nx = size[0];
      v.ny = size[1];
      v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
      std::bernoulli_distribution inside(density > 0 ? density : 0.5);
      std::uniform_int_distribution<uint32_t> grey(0, 127);
      const uint32_t full = v.interior | uint32_t(kel::rules(&v)[(1u | 1u << 6 | 1u << 12) * 21]);
      for (uint32_t r = 0; r < v.ny; ++r)
        for (uint32_t c = 0; c < v.nx; ++c) {
          const bool copper = (r / 7 + c / 19) % 2 == 0 && r % 7 != 6;
          v.array[r][c] = density > 0    ? grey(random) * 2 + (inside(random) ? 1 : 0)
                          : !copper      ? 0
                          : density > -2 ? v.interior
                          : density > -3 ? full
                                         : grey(random) * 2 + 1;
        }
      std::vector<uint32_t> before(v.array[0], v.array[0] + size_t(v.nx) * v.ny);
      const int32_t *table = kel::rules(&v);
      kel_directions(&v);
      for (uint32_t r = 0; r < v.ny; ++r)
        for (uint32_t c = 0; c < v.nx; ++c) {
          uint32_t old = before[size_t(r) * v.nx + c];
          uint32_t want = (old & 1) ? v.interior | uint32_t(table[kel::state(&v, int(r), int(c))]) : old;
          ASSERT_EQ(v.array[r][c], want) << size[0] << "x" << size[1] << " at " << r << "," << c;
        }
      std::vector<uint32_t> once(v.array[0], v.array[0] + size_t(v.nx) * v.ny);
      kel_directions(&v);
      EXPECT_EQ(std::vector<uint32_t>(v.array[0], v.array[0] + size_t(v.nx) * v.ny), once);
    }
}

// A record used for many passes (kel trace --passes, a long-running program) does not grow: the
// rule table is built once and the scratch of a pass goes with it.
TEST(Directions, HundredPassesCostWhatOneDoes) {
  if (kel::sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks resident";
  kel_vars v = raster({".....", ".###.", ".###.", ".###.", "....."});
  kel_directions(&v);
  size_t before = testing_support::resident();
  for (int pass = 0; pass < 100; ++pass) kel_directions(&v);
  EXPECT_LT(testing_support::resident() - before, size_t(4) << 20);
  EXPECT_EQ(marks(v), (std::vector<std::string>{".....", ".EES.", ".N#S.", ".NWW.", "....."}));
}

// Copies of a record share its store, but each is marked with its own codes.
TEST(Directions, RecordCopyWithOtherCodesGetsItsOwnTable) {
  kel_vars v = raster({".....", ".###.", ".###.", ".###.", "....."});
  kel_vars w = v;
  w.array = kel::rows<uint32_t>(&w, w.nx, w.ny);
  for (uint32_t r = 0; r < v.ny; ++r)
    for (uint32_t c = 0; c < v.nx; ++c) w.array[r][c] = v.array[r][c];
  std::swap(w.north, w.south);
  std::swap(w.east, w.west);
  kel_directions(&v);
  kel_directions(&w);
  kel_directions(&v);
  EXPECT_EQ(marks(v), (std::vector<std::string>{".....", ".EES.", ".N#S.", ".NWW.", "....."}));
  EXPECT_EQ(marks(w), (std::vector<std::string>{".....", ".EES.", ".N#S.", ".NWW.", "....."}));
  EXPECT_EQ(w.array[1][1], uint32_t(w.interior | w.east));
  EXPECT_EQ(w.array[1][1], uint32_t(v.interior | v.west));
}

}  // namespace
