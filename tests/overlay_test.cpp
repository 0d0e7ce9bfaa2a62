// Colour pictures of a job: the RGB PNG writer, a path drawn over grey artwork, the commands.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using testing_support::capture;
using testing_support::exists;
using testing_support::fails;
using testing_support::has;
using testing_support::path_values;
using testing_support::png_read_back;
using testing_support::read_back;
using testing_support::run_kel;
using testing_support::scratch;
using testing_support::split;
using testing_support::write_file;

namespace {

struct colour {
  int r, g, b;
  bool operator==(const colour &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &os, const colour &c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

const colour red{230, 0, 0}, orange{255, 130, 0}, yellow{255, 230, 0}, cyan{0, 200, 255}, dark{40, 40, 40},
    light{140, 140, 140};

// The colour of pixel (x, y) of an 8-bit RGB picture read back.
colour at(const png_read_back &p, int x, int y) {
  return {p.rows[y][3 * x], p.rows[y][3 * x + 1], p.rows[y][3 * x + 2]};
}

// An 8-bit grey artwork of nx by ny pixels of 1 mm, all 0.
kel_vars artwork(uint32_t nx, uint32_t ny) {
  kel_vars v = testing_support::grid(nx, ny, 1, nx, ny);
  v.bit_depth = 8;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  return v;
}

// A job on the same grid as art, holding segments.
kel_vars job_on(const kel_vars &art, int dof, const path_values &segments) {
  kel_vars j = testing_support::grid(art.nx, art.ny, 1, art.dx, art.dy, 0, art.xmin, art.ymin);
  testing_support::build_path(&j, dof, segments);
  return j;
}

colour pixel(uint8_t **rows, int x, int y) { return {rows[y][3 * x], rows[y][3 * x + 1], rows[y][3 * x + 2]}; }

// An 8-bit grey artwork of nx by ny pixels at ppm pixels per mm, all 0, its corner at (0, 0).
kel_vars artwork_at(uint32_t nx, uint32_t ny, double ppm) {
  kel_vars v = testing_support::grid(nx, ny, 1, nx / ppm, ny / ppm);
  v.bit_depth = 8;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  return v;
}

// Cut colours of the deepest level laid at 0.6 over the artwork's dark and light grey; the
// border a grown canvas adds around the artwork.
const colour red_on_dark{154, 16, 16}, red_on_light{194, 56, 56}, border{24, 24, 24}, magenta{255, 0, 255};

// A stretch in mm, from (x0, y0) to (x1, y1).
struct stretch_mm {
  double x0, y0, x1, y1;
};

double distance_to(const stretch_mm &s, double x, double y) {
  const double ex = s.x1 - s.x0, ey = s.y1 - s.y0, l2 = ex * ex + ey * ey;
  double t = l2 > 0 ? ((x - s.x0) * ex + (y - s.y0) * ey) / l2 : 0;
  t = std::fmax(0, std::fmin(1, t));
  return std::hypot(x - (s.x0 + t * ex), y - (s.y0 + t * ey));
}

// The centre of pixel (x, y) of a picture, in mm.
void centre_of(const kel_overlay_picture &p, int x, int y, double *mx, double *my) {
  *mx = p.grid.xmin + (x + 0.5) * p.grid.dx / p.grid.nx;
  *my = p.grid.ymin + p.grid.dy - (y + 0.5) * p.grid.dy / p.grid.ny;
}

// Every pixel of p whose centre lies within r mm of a stretch is cut (coloured over grey), and no
// other; pixels within a hundredth of a pixel of the edge are left out. Returns the cut pixels.
int cut_exactly_within(const kel_overlay_picture &p, const std::vector<stretch_mm> &cuts, double r) {
  const double size = p.grid.dx / p.grid.nx;
  int count = 0;
  for (int y = 0; y < int(p.grid.ny); ++y)
    for (int x = 0; x < int(p.grid.nx); ++x) {
      double mx, my;
      centre_of(p, x, y, &mx, &my);
      double d = HUGE_VAL;
      for (const stretch_mm &c : cuts) d = std::fmin(d, distance_to(c, mx, my));
      if (std::fabs(d - r) < size / 100) continue;
      const colour c = pixel(p.rows, x, y);
      const bool cut = !(c.r == c.g && c.g == c.b) && !(c == cyan);  // over grey, or over travel
      EXPECT_EQ(cut, d < r) << x << ", " << y << " at " << d << " mm";
      count += cut;
    }
  return count;
}

}  // namespace

TEST(PngRgb, WritesColourRowsWithTheirSizeInPhys) {
  std::string name = scratch() + "/rgb.png";
  kel_vars v = testing_support::grid(10, 5, 1, 25.4, 12.7);
  std::vector<std::vector<uint8_t>> data(5, std::vector<uint8_t>(30));
  for (int y = 0; y < 5; ++y)
    for (int k = 0; k < 30; ++k) data[y][k] = uint8_t(y * 40 + k);
  std::vector<const uint8_t *> rows;
  for (auto &r : data) rows.push_back(r.data());
  std::string out = capture([&] { kel_write_png_rgb(&v, name.c_str(), rows.data()); });
  EXPECT_EQ(out, "write " + name +
                     "\n   x pixels: 10, y pixels: 5\n   x pixels/m: 393, y pixels/m: 393\n"
                     "   dx: 25.400000 mm, dy: 12.700000 mm\n");
  png_read_back p;
  ASSERT_TRUE(read_back(name, &p));
  EXPECT_EQ(p.width, 10u);
  EXPECT_EQ(p.height, 5u);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(p.res_x, 393u);
  EXPECT_EQ(p.res_y, 393u);
  EXPECT_EQ(p.unit, PNG_RESOLUTION_METER);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(p.rows[y], data[y]) << "row " << y;
}

TEST(PngRgb, RefusesBeforeOpening) {
  struct refusal {
    uint32_t nx, ny;
    double dx, dy;
    std::string expected;  // @ for the file name
  } cases[] = {
      {0, 2, 1, 1, "kel: oops -- can't write @: an image of 0 x 2 pixels\n"},
      {3, 0, 1, 1, "kel: oops -- can't write @: an image of 3 x 0 pixels\n"},
      {3, 2, 0, 1, "kel: oops -- can't write @: dx 0.000000 mm, dy 1.000000 mm give no PNG resolution\n"},
  };
  for (const refusal &c : cases) {
    std::string name = scratch() + "/refused.png";
    kel_vars v = testing_support::grid(c.nx, c.ny, 1, c.dx, c.dy);
    std::vector<uint8_t> row(9);
    const uint8_t *rows[2] = {row.data(), row.data()};
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, name);
    EXPECT_EQ(fails([&] { kel_write_png_rgb(&v, name.c_str(), rows); }), expected);
    EXPECT_FALSE(exists(name));
  }
}

TEST(Overlay, CutsOverGreyArtworkWithTravelInTheJobsOrder) {
  // Cut in red on rows 4 and 2; the job cuts the last segment first, so travel runs from the
  // end of the lower one to the start of the upper one, and cuts cover the travel they cross.
  struct order_case {
    int direction;
    std::vector<std::pair<int, int>> travel;  // where travel stays visible
  } cases[] = {
      {1, {{5, 3}, {4, 3}}},  // from (6, 4) to (2, 2)
      {0, {{3, 3}, {4, 3}}},  // from (2, 4) to (6, 2)
  };
  for (const order_case &c : cases) {
    kel_vars art = artwork(8, 6);
    art.array[0][0] = 255;
    art.array[0][1] = 51;
    kel_vars job = job_on(art, 2, {{{2, 2}, {6, 2}}, {{2, 4}, {6, 4}}});
    uint8_t **rows = kel_overlay_path(&art, &job, c.direction, 1);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) {
        colour want = dark;
        if (x == 0 && y == 0) want = light;
        if (x == 1 && y == 0) want = {60, 60, 60};
        for (auto t : c.travel)
          if (t.first == x && t.second == y) want = cyan;
        if ((y == 2 || y == 4) && x >= 2 && x <= 6) want = red;
        EXPECT_EQ(pixel(rows, x, y), want) << "direction " << c.direction << " at " << x << ", " << y;
      }
    EXPECT_EQ(art.array[0][0], 255u);  // the artwork itself is left
  }
}

TEST(Overlay, LevelsShallowToDeepPlungesCrossedAndWidthAcross) {
  kel_vars art = artwork(12, 8);
  // Levels 2 (shallowest), 1 and 0 (deepest); a plunge at (2, 5) through all three.
  kel_vars job = job_on(art, 3,
                        {{{1, 1, 2}, {5, 1, 2}, {5, 1, 0}, {5, 6, 0}},
                         {{8, 1, 1}, {8, 6, 1}},
                         {{2, 5, 2}, {2, 5, 1}, {2, 5, 0}},
                         {{9, 3, 0}, {11, 3, 2}},    // ramps up and down, each in the colour
                         {{9, 6, 2}, {11, 6, 0}}});  // of its higher end
  job.path->dof = 3;
  uint8_t **rows = kel_overlay_path(&art, &job, 1, 1);
  for (int x = 1; x <= 4; ++x) EXPECT_EQ(pixel(rows, x, 1), yellow) << x;
  for (int y = 1; y <= 6; ++y) EXPECT_EQ(pixel(rows, 5, y), red) << y;
  for (int y = 1; y <= 6; ++y) EXPECT_EQ(pixel(rows, 8, y), orange) << y;
  for (int x = 0; x <= 4; ++x) EXPECT_EQ(pixel(rows, x, 5), red) << "cross across, " << x;
  for (int y = 2; y <= 7; ++y) EXPECT_EQ(pixel(rows, 2, y), red) << "cross down, " << y;
  EXPECT_EQ(pixel(rows, 2, 1), yellow);  // the cross's arm ends three pixels up
  for (int x = 9; x <= 11; ++x) {
    EXPECT_EQ(pixel(rows, x, 3), yellow) << x;
    EXPECT_EQ(pixel(rows, x, 6), yellow) << x;
  }

  // A cut three pixels wide covers the rows on both sides of its line, and no more.
  kel_vars wide_art = artwork(9, 7);
  kel_vars wide = job_on(wide_art, 2, {{{2, 3}, {6, 3}}});
  uint8_t **w = kel_overlay_path(&wide_art, &wide, 1, 3);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(pixel(w, x, y), (y >= 2 && y <= 4 && x >= 1 && x <= 7) ? red : dark) << x << ", " << y;
}

TEST(Overlay, JobOnAnotherGridIsPlacedThroughMillimetres) {
  // Artwork of 1 mm pixels; the job's cells are 2 mm, its grid starting 1 mm to the right:
  // cell x 0 is centred at 2 mm, x 2 at 6 mm; row 0 at 5 mm up of 6, picture row 1.
  kel_vars art = artwork(8, 6);
  kel_vars job = testing_support::grid(4, 3, 1, 8, 6, 0, 1, 0);
  testing_support::build_path(&job, 2, {{{0, 0}, {2, 0}}});
  uint8_t **rows = kel_overlay_path(&art, &job, 1, 1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(pixel(rows, x, y), (y == 1 && x >= 2 && x <= 6) ? red : dark) << x << ", " << y;
}

TEST(Overlay, RefusesGridsAndWidthsItCannotDraw) {
  kel_vars good = artwork(4, 4);
  kel_vars empty = testing_support::grid(0, 4, 1, 4, 4);
  kel_vars flat = testing_support::grid(4, 4, 1, 0, 4);
  kel_vars job = job_on(good, 2, {{{0, 0}, {3, 3}}});
  EXPECT_EQ(fails([&] { kel_overlay_path(&empty, &job, 1, 1); }),
            "kel: oops -- can't draw on a grid of 0 x 4 pixels over 4.000000 x 4.000000 mm\n");
  EXPECT_EQ(fails([&] { kel_overlay_path(&good, &flat, 1, 1); }),
            "kel: oops -- can't draw on a grid of 4 x 4 pixels over 0.000000 x 4.000000 mm\n");
  for (int width : {0, 256})
    EXPECT_EQ(fails([&] { kel_overlay_path(&good, &job, 1, width); }),
              "kel: oops -- cut lines " + std::to_string(width) + " pixels wide: give 1 to 255\n");
}

TEST(OverlayJob, CutsCoverThePixelsWithinTheToolsRadius) {
  // 1000 dpi: a 0.4 mm tool is 15.7 pixels wide, and a cut along row 50 covers the 15 rows whose
  // centres lie within its 7.87 pixel radius; a 0.6 mm tool 23.
  const double ppm = 1000 / 25.4;
  struct width_case {
    double tool;
    int first, last;  // rows cut across the middle of the cut
  } cases[] = {{0.4, 43, 57}, {0.6, 39, 61}};
  for (const width_case &c : cases) {
    SCOPED_TRACE(c.tool);
    kel_vars art = artwork_at(200, 100, ppm);
    art.array[50][100] = 255;
    kel_vars job = job_on(art, 2, {{{50, 50}, {150, 50}}});
    kel_overlay_settings look;
    look.tool = c.tool;
    kel_overlay_picture p = kel_overlay_job(&art, &job, 1, &look);
    EXPECT_EQ(p.scale, 1u);  // a pixel is already at most a tenth of the tool
    ASSERT_EQ(p.grid.nx, 200u);
    ASSERT_EQ(p.grid.ny, 100u);
    for (int y = 30; y < 70; ++y)
      EXPECT_EQ(pixel(p.rows, 80, y), (y >= c.first && y <= c.last) ? red_on_dark : dark) << y;
    EXPECT_EQ(pixel(p.rows, 100, 50), red_on_light);  // the artwork shows through
    // Along the cut: the end discs reach the tool's radius beyond the end points' centres.
    const int reach = int(std::floor(c.tool / 2 * ppm));
    EXPECT_EQ(pixel(p.rows, 50 - reach, 50), red_on_dark);
    EXPECT_EQ(pixel(p.rows, 50 - reach - 1, 50), dark);
    EXPECT_EQ(pixel(p.rows, 150 + reach, 50), red_on_dark);
    EXPECT_EQ(pixel(p.rows, 150 + reach + 1, 50), dark);
    EXPECT_EQ(art.array[50][100], 255u);  // the artwork itself is left
  }

  // Slanted stretches and a turn, against each pixel's distance from them.
  kel_vars art = artwork_at(120, 90, 10);
  kel_vars job = job_on(art, 2, {{{10, 80}, {60, 20}, {110, 75}}, {{20, 10}, {97, 13}}});
  kel_overlay_settings look;
  look.tool = 1.3;
  kel_overlay_picture p = kel_overlay_job(&art, &job, 1, &look);
  EXPECT_EQ(p.scale, 1u);
  auto at_mm = [](int x, int y) { return std::pair<double, double>{(x + 0.5) / 10, (90 - y - 0.5) / 10}; };
  std::vector<stretch_mm> cuts;
  for (const auto &seg :
       std::vector<std::vector<std::pair<int, int>>>{{{10, 80}, {60, 20}, {110, 75}}, {{20, 10}, {97, 13}}})
    for (size_t k = 1; k < seg.size(); ++k) {
      auto a = at_mm(seg[k - 1].first, seg[k - 1].second), b = at_mm(seg[k].first, seg[k].second);
      cuts.push_back({a.first, a.second, b.first, b.second});
    }
  EXPECT_GT(cut_exactly_within(p, cuts, 0.65), 1500);

  // Each segment at its own tool (stored order), as a part's rough and finish: 0.5 mm along row
  // 20, 1.3 mm along row 60; at the 20 px/mm that the narrower one takes, 10 and 26 rows.
  kel_vars two = job_on(art, 2, {{{10, 20}, {110, 20}}, {{10, 60}, {110, 60}}});
  look.segment_tools = {0.5, 1.3};
  kel_overlay_picture q = kel_overlay_job(&art, &two, 1, &look);
  EXPECT_EQ(q.scale, 2u);  // a tenth of the narrower tool
  int narrow = 0, wide = 0;
  for (int y = 0; y < int(q.grid.ny); ++y) {
    const colour c = pixel(q.rows, 180, y);
    (y < 80 ? narrow : wide) += c == red_on_dark;
  }
  EXPECT_EQ(narrow, 10);
  EXPECT_EQ(wide, 26);
  // Each segment in its own colour (the phases of a part) in place of the colours by z; a
  // segment past the list keeps them.
  look.segment_colours = {{0, 0, 255}};
  kel_overlay_picture r = kel_overlay_job(&art, &two, 1, &look);
  EXPECT_EQ(pixel(r.rows, 180, 40), (colour{16, 16, 169}));
  EXPECT_EQ(pixel(r.rows, 180, 120), red_on_dark);
  look.segment_colours = {{0, 0, 255}, {0, 255, 0}};
  kel_overlay_picture g = kel_overlay_job(&art, &two, 1, &look);
  EXPECT_EQ(pixel(g.rows, 180, 40), (colour{16, 16, 169}));
  EXPECT_EQ(pixel(g.rows, 180, 120), (colour{16, 169, 16}));
}

TEST(OverlayJob, CutOutBeyondTheArtworkIsDrawnWholeOnAGrownCanvas) {
  // A 2 x 2 mm artwork at 10 px/mm; the cut-out's grid is padded by 1 mm on every side and its
  // outline runs 0.45 mm outside the artwork, its 1.1 mm tool reaching 1 mm beyond it: the
  // canvas grows by those 10 pixels and four more on each side.
  kel_vars art = artwork_at(20, 20, 10);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) art.array[y][x] = 255;
  kel_vars job = testing_support::grid(40, 40, 1, 4, 4, 0, -1, -1);
  testing_support::build_path(&job, 2, {{{5, 5}, {34, 5}, {34, 34}, {5, 34}, {5, 5}}});
  kel_overlay_settings look;
  look.tool = 1.1;
  kel_overlay_picture p = kel_overlay_job(&art, &job, 1, &look);
  ASSERT_EQ(p.grid.nx, 48u);
  ASSERT_EQ(p.grid.ny, 48u);
  EXPECT_NEAR(p.grid.xmin, -1.4, 1e-9);
  EXPECT_NEAR(p.grid.ymin, -1.4, 1e-9);
  EXPECT_NEAR(p.grid.dx, 4.8, 1e-9);
  EXPECT_EQ(pixel(p.rows, 0, 0), border);
  EXPECT_EQ(pixel(p.rows, 47, 20), border);
  EXPECT_EQ(pixel(p.rows, 24, 24), light);  // the artwork, inside the outline
  const double a = -0.45, b = 2.45;
  const int cut = cut_exactly_within(p, {{a, a, b, a}, {b, a, b, b}, {b, b, a, b}, {a, b, a, a}}, 0.55);
  EXPECT_GT(cut, 4 * 29 * 10);  // the whole outline, every side of it
}

TEST(OverlayJob, LowResolutionArtworkIsScaledUp) {
  // 150 dpi is 0.17 mm a pixel; a tenth of a 0.4 mm tool takes five picture pixels to each.
  const double ppm = 150 / 25.4;
  kel_vars art = artwork_at(30, 20, ppm);
  art.array[2][3] = 255;
  kel_vars job = job_on(art, 2, {{{5, 14}, {25, 14}}});
  kel_overlay_settings look;
  look.tool = 0.4;
  kel_overlay_picture p = kel_overlay_job(&art, &job, 1, &look);
  EXPECT_EQ(p.scale, 5u);
  ASSERT_EQ(p.grid.nx, 150u);
  ASSERT_EQ(p.grid.ny, 100u);
  EXPECT_LE(p.grid.dx / p.grid.nx, 0.04);
  EXPECT_DOUBLE_EQ(p.grid.dx, art.dx);
  for (int y = 8; y <= 16; ++y)
    for (int x = 13; x <= 21; ++x)
      EXPECT_EQ(pixel(p.rows, x, y), (x >= 15 && x < 20 && y >= 10 && y < 15) ? light : dark) << x << ", " << y;
  // The cut 0.4 mm wide at the picture's pixels: 11 rows of 11.8 pixels.
  const double y0 = (20 - 14 - 0.5) / ppm, x0 = 5.5 / ppm, x1 = 25.5 / ppm;
  cut_exactly_within(p, {{x0, y0, x1, y0}}, 0.2);
  int rows = 0;
  for (int y = 0; y < 100; ++y) rows += pixel(p.rows, 75, y) == red_on_dark;
  EXPECT_EQ(rows, 11);

  // A tool far finer than the artwork is drawn within 2^24 pixels, and its picture is held to
  // the memory limit.
  kel_vars big = artwork_at(256, 256, 1);
  kel_vars fine = job_on(big, 2, {{{10, 10}, {200, 10}}});
  look.tool = 0.001;
  kel_memory_limit(double(64u << 20));
  EXPECT_EQ(
      fails([&] { kel_overlay_job(&big, &fine, 1, &look); }),
      "kel: oops -- a colour picture of 4096 x 4096 pixels needs 113 MiB, more than the memory limit of 64 MiB\n");
  kel_memory_limit(0);
}

TEST(OverlayJob, PlungesCrossedPlacesCircledLevelsAndTravel) {
  // 10 px/mm, a 1 mm tool; a three-axis job: a deep cut along row 5, a shallow one along row 15
  // (cut first), a plunge through both levels at cell (10, 30); places at (4.5, 2) mm and at
  // (6.5, 2) mm, beyond the artwork's 6 mm.
  kel_vars art = artwork_at(60, 40, 10);
  kel_vars job = job_on(art, 3, {{{10, 30, 1}, {10, 30, 0}}, {{5, 5, 0}, {25, 5, 0}}, {{5, 15, 1}, {25, 15, 1}}});
  job.path->dof = 3;
  kel_overlay_settings look;
  look.tool = 1;
  look.places = {{{4.5, 2}}, {{6.5, 2}}};
  look.place_radius = 1;
  kel_overlay_picture p = kel_overlay_job(&art, &job, 1, &look);
  // Grown on the right only: the second circle reaches 1.5 mm beyond, 15 pixels and four more.
  ASSERT_EQ(p.grid.nx, 79u);
  ASSERT_EQ(p.grid.ny, 40u);
  EXPECT_EQ(pixel(p.rows, 15, 15), (colour{169, 154, 16}));  // the shallow level, yellow at 0.6
  EXPECT_EQ(pixel(p.rows, 15, 5), red_on_dark);              // the deep one
  // Travel from the deep cut's end to the plunge, where no cut covers it.
  EXPECT_EQ(pixel(p.rows, 14, 22), cyan);
  // The plunge: a disc of the tool, a cross of the deep level three pixels beyond its radius.
  for (int d = -8; d <= 8; ++d) {
    EXPECT_EQ(pixel(p.rows, 10 + d, 30), red) << d;
    EXPECT_EQ(pixel(p.rows, 10, 30 + d), red) << d;
  }
  EXPECT_EQ(pixel(p.rows, 19, 30), dark);
  EXPECT_EQ(pixel(p.rows, 13, 33), red_on_dark);
  // Rings two pixels thick (more than a tenth of their radius), their outer edge at the radius;
  // the second one whole on the grown canvas.
  int ringed = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 79; ++x) {
      double mx, my;
      centre_of(p, x, y, &mx, &my);
      bool ring = false, edge = false;
      for (auto c : look.places) {
        const double d = std::hypot(mx - c[0], my - c[1]);
        ring = ring || (d <= 1 && d >= 0.8);
        edge = edge || std::fabs(d - 1) < 1e-6 || std::fabs(d - 0.8) < 1e-6;
      }
      if (x >= 26 && !edge) {
        EXPECT_EQ(pixel(p.rows, x, y) == magenta, ring) << x << ", " << y;
      }
      ringed += ring && x >= 60;
    }
  EXPECT_GT(ringed, 30);
}

TEST(OverlayJob, RefusesToolsOpacitiesAndCirclesItCannotDraw) {
  kel_vars art = artwork_at(4, 4, 1);
  kel_vars job = job_on(art, 2, {{{0, 0}, {3, 3}}, {{1, 1}, {2, 2}}});
  kel_vars flat = testing_support::grid(4, 4, 1, 0, 4);
  struct refusal {
    std::function<void(kel_overlay_settings &)> set;
    std::string expected;
  } cases[] = {
      {[](kel_overlay_settings &s) { s.tool = 0; },
       "kel: oops -- can't draw the cuts of a tool of 0 mm: give a diameter above 0 mm\n"},
      {[](kel_overlay_settings &s) { s.tool = NAN; },
       "kel: oops -- can't draw the cuts of a tool of nan mm: give a diameter above 0 mm\n"},
      {[](kel_overlay_settings &s) {
         s.segment_tools = {0.5, -1};
       },
       "kel: oops -- can't draw the cuts of a tool of -1 mm: give a diameter above 0 mm\n"},
      {[](kel_overlay_settings &s) { s.alpha = 1.5; }, "kel: oops -- cuts drawn at an opacity of 1.5: give 0 to 1\n"},
      {[](kel_overlay_settings &s) {
         s.places = {{{1, 1}}};
         s.place_radius = 0;
       },
       "kel: oops -- places circled at a radius of 0 mm: give a radius above 0 mm\n"},
  };
  for (const refusal &c : cases) {
    kel_overlay_settings look;
    look.tool = 0.4;
    c.set(look);
    EXPECT_EQ(fails([&] { kel_overlay_job(&art, &job, 1, &look); }), c.expected);
  }
  kel_overlay_settings look;
  look.tool = 0.4;
  EXPECT_EQ(fails([&] { kel_overlay_job(&art, &flat, 1, &look); }),
            "kel: oops -- can't draw on a grid of 4 x 4 pixels over 0.000000 x 4.000000 mm\n");
  look.place_radius = 0;  // without places no circle is drawn, and no radius is needed
  EXPECT_NE(kel_overlay_job(&art, &job, 1, &look).rows, nullptr);
}

TEST(OverlayCommand, PreviewOverArtworkAndMillPreview) {
  std::string dir = scratch();
  // A 40 x 30 board at 1000 dpi with a white pad in the middle.
  testing_support::png_fixture board;
  board.samples.assign(30, std::vector<uint32_t>(40, 0));
  for (int y = 10; y < 20; ++y)
    for (int x = 15; x < 25; ++x) board.samples[y][x] = 255;
  ASSERT_TRUE(testing_support::write_fixture(dir + "/board.png", board));
  ASSERT_EQ(run_kel({"trace", dir + "/board.png", dir + "/board.path", "--tool", "0.1", "--contours", "pixel"}).status,
            0);

  split r = run_kel({"preview", dir + "/board.path", dir + "/over.png", "--over", dir + "/board.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "write " + dir + "/over.png\n"));
  png_read_back p;
  ASSERT_TRUE(read_back(dir + "/over.png", &p));
  EXPECT_EQ(p.type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(p.width, 40u);
  EXPECT_EQ(p.height, 30u);
  EXPECT_EQ(p.res_x, 39370u);
  EXPECT_EQ(at(p, 20, 15), light);  // the pad, uncut
  EXPECT_EQ(at(p, 2, 2), dark);
  int cut = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) cut += at(p, x, y) == red;
  EXPECT_GT(cut, 40);  // the contour around the pad

  // kel mill draws the job it writes over its input image at the tool's width: the picture's
  // pixels a third of the image's, so that one is at most a tenth of the 0.1 mm tool.
  split m = run_kel({"mill", dir + "/board.png", dir + "/board.rml", "--tool", "0.1", "--preview", dir + "/mill.png"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(has(m.out, "   preview: " + dir + "/mill.png\n"));
  png_read_back mp;
  ASSERT_TRUE(read_back(dir + "/mill.png", &mp));
  EXPECT_EQ(mp.width, 120u);
  EXPECT_EQ(mp.height, 90u);
  EXPECT_EQ(mp.res_x, 3 * 39370u);
  EXPECT_EQ(at(mp, 60, 45), light);  // the pad, uncut
  EXPECT_EQ(at(mp, 5, 5), dark);
  EXPECT_EQ(at(mp, 3 * 14 + 1, 45), (colour{154, 16, 16}));  // the cut beside the pad, over dark artwork

  // Of a .path, over a blank raster at its grid.
  split b =
      run_kel({"mill", dir + "/board.path", dir + "/path.rml", "--zmin", "-0.1", "--preview", dir + "/blank.png"});
  ASSERT_EQ(b.status, 0) << b.err;
  png_read_back q;
  ASSERT_TRUE(read_back(dir + "/blank.png", &q));
  EXPECT_EQ(q.width, 40u);
  EXPECT_EQ(at(q, 2, 2), dark);
  EXPECT_EQ(at(q, 20, 15), (colour{154, 16, 16}));  // the contours at the default 0.4 mm tool cover the pad
  EXPECT_EQ(at(q, 0, 0), at(p, 0, 0));

  EXPECT_NE(run_kel({"preview", dir + "/board.path", dir + "/x.png", "--over", dir + "/board.png", "--oblique"}).status,
            0);
  split same = run_kel({"mill", dir + "/board.png", dir + "/b2.rml", "--preview", dir + "/board.png"});
  EXPECT_NE(same.status, 0);
  EXPECT_TRUE(has(same.err, "it is the input file")) << same.err;
}
