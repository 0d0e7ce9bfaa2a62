// What the isolation job takes for copper: the painted pixels of a transparent drawing, copper at
// the image's edge isolated beyond it, specks dropped, and the notices and refusals on what it
// reads. Notices are looked for in standard output and standard error together.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// A KiCad-like colour export, 200 x 120 pixels at 1000 dpi: tracks and a zone in the layer colour
// (#C83434, its mean of red, green and blue 0.40, below the threshold) and pads in #ECECEC.
struct shape {
  int x, y, w, h;
  bool pad;
};
const std::vector<shape> layout = {
    {20, 30, 120, 8, false},  // track
    {130, 38, 8, 50, false},  // track
    {10, 80, 50, 30, false},  // zone
    {150, 20, 16, 16, true},  // pad
    {160, 90, 16, 16, true},  // pad
    {80, 56, 12, 12, true},   // pad
};
constexpr int width = 200, height = 120;

std::vector<std::vector<bool>> copper_mask() {
  std::vector<std::vector<bool>> mask(height, std::vector<bool>(width, false));
  for (const shape &s : layout)
    for (int i = s.y; i < s.y + s.h; ++i)
      for (int j = s.x; j < s.x + s.w; ++j) mask[i][j] = true;
  return mask;
}

// The layout as an RGBA PNG on a transparent page whose pixels are white underneath.
png_fixture colour_png() {
  png_fixture p;
  p.type = PNG_COLOR_TYPE_RGB_ALPHA;
  p.samples.assign(height, {});
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      std::vector<uint32_t> px = {255, 255, 255, 0};
      for (const shape &s : layout)
        if (i >= s.y && i < s.y + s.h && j >= s.x && j < s.x + s.w)
          px = s.pad ? std::vector<uint32_t>{0xEC, 0xEC, 0xEC, 255} : std::vector<uint32_t>{0xC8, 0x34, 0x34, 255};
      p.samples[i].insert(p.samples[i].end(), px.begin(), px.end());
    }
  return p;
}

// The layout as an SVG drawing on a transparent page, one user unit a pixel at 1000 dpi.
std::string colour_svg() {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"5.08mm\" height=\"3.048mm\" "
      "viewBox=\"0 0 200 120\">\n";
  for (const shape &s : layout)
    svg += "<rect x=\"" + std::to_string(s.x) + "\" y=\"" + std::to_string(s.y) + "\" width=\"" + std::to_string(s.w) +
           "\" height=\"" + std::to_string(s.h) + "\" fill=\"" + (s.pad ? "#ECECEC" : "#C83434") + "\"/>\n";
  return svg + "</svg>\n";
}

// The pixels kel_read_copper takes for copper in input.
std::vector<std::vector<bool>> read_copper(const std::string &input, bool invert) {
  kel_isolate_settings s;
  s.input = input;
  s.invert = invert;
  s.dpi = 1000;
  kel_vars v = init_vars();
  capture([&] { kel_read_copper(&v, &s); });
  std::vector<std::vector<bool>> copper(v.ny, std::vector<bool>(v.nx));
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) copper[i][j] = v.array[i][j] == v.interior;
  return copper;
}

std::vector<std::vector<bool>> complement(std::vector<std::vector<bool>> mask) {
  for (auto &row : mask) row.flip();
  return mask;
}

// Every point of a .path in mm, from its grid.
std::vector<std::array<double, 2>> points_mm(const kel_vars &v) {
  std::vector<std::array<double, 2>> out;
  for (const auto &s : values_of(v))
    for (const auto &q : s)
      out.push_back({v.xmin + q[0] * v.dx / (v.nx - 1), v.ymin + (double(v.ny) - 1 - q[1]) * v.dy / (v.ny - 1)});
  return out;
}

std::vector<std::vector<uint32_t>> blank(int w, int h, uint32_t level) {
  return std::vector<std::vector<uint32_t>>(h, std::vector<uint32_t>(w, level));
}

void fill(std::vector<std::vector<uint32_t>> &rows, int x, int y, int w, int h, uint32_t level) {
  for (int i = y; i < y + h; ++i)
    for (int j = x; j < x + w; ++j) rows[i][j] = level;
}

}  // namespace

// In a drawing with transparent pixels what is painted is copper, whatever its colour; --invert
// takes the transparent part. An opaque drawing is read by its levels, as ever.
TEST(Copper, PaintedPixelsAreCopperInAColourExport) {
  const std::string dir = scratch(), png = dir + "/colour.png", svg = dir + "/colour.svg";
  ASSERT_TRUE(write_fixture(png, colour_png()));
  write_file(svg, colour_svg());
  const auto mask = copper_mask();
  for (const std::string &input : {png, svg}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(read_copper(input, false), mask);
    EXPECT_EQ(read_copper(input, true), complement(mask));
  }

  // The same layout black on an opaque white page: the levels decide, so --invert finds it.
  std::vector<std::vector<uint32_t>> levels = blank(width, height, 255);
  for (const shape &s : layout) fill(levels, s.x, s.y, s.w, s.h, 0);
  const std::string plain = dir + "/plain.png";
  ASSERT_TRUE(write_fixture(plain, encode(levels, PNG_COLOR_TYPE_RGB_ALPHA, 8)));
  EXPECT_EQ(read_copper(plain, true), mask);
  EXPECT_EQ(read_copper(plain, false), complement(mask));

  // The whole job: the tracks are isolated as the pads are, one contour around each of the five
  // separate pieces (the pad at 80,56 sits between the tracks and the zone).
  split r = run_kel({"trace", png, dir + "/colour.path", "--tool", "0.2", "--order", "stored"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "kel: ")) << r.out << r.err;
  EXPECT_EQ(values_of(read_path(dir + "/colour.path")).size(), 5u);
  split s = run_kel({"trace", svg, dir + "/svg.path", "--tool", "0.2", "--order", "stored"});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  // The same contours (the PNG's size is its whole pixels per metre, the drawing's exact).
  EXPECT_EQ(values_of(read_path(dir + "/svg.path")), values_of(read_path(dir + "/colour.path")));
}

// Copper that reaches the image's edge is isolated on that side too, by a closed contour beyond
// the image; copper away from the edge keeps its place in mm whether or not the raster was padded.
TEST(Copper, CopperAtTheEdgeIsIsolatedOnEverySide) {
  const std::string dir = scratch();
  std::vector<std::vector<uint32_t>> inner = blank(100, 60, 0);
  fill(inner, 40, 20, 20, 20, 255);
  std::vector<std::vector<uint32_t>> edge = inner;
  fill(edge, 0, 5, 10, 50, 255);  // a strip along the left edge
  write_grey_png(dir + "/inner.png", inner, 1000);
  write_grey_png(dir + "/edge.png", edge, 1000);
  for (const char *name : {"inner", "edge"})
    ASSERT_EQ(run_kel({"trace", dir + "/" + name + ".png", dir + "/" + name + ".path", "--order", "stored"}).status, 0);
  const kel_vars a = read_path(dir + "/inner.path"), b = read_path(dir + "/edge.path");
  EXPECT_NEAR(a.xmin, 0.5 * 1000 / 39370.0, 1e-6);  // nothing near the edge: the first pixel's centre
  EXPECT_LT(b.xmin, 0);
  const path_values pa = values_of(a), pb = values_of(b);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 2u);
  for (const auto &s : pb) EXPECT_EQ(s.front(), s.back());
  // The strip's contour lies half the tool (and half a pixel) left of the image.
  double left = HUGE_VAL;
  for (const auto &p : points_mm(b)) left = std::fmin(left, p[0]);
  EXPECT_NEAR(left, -0.2 - 0.0127, 0.03);
  // The square's contour is the same in mm: the one of b whose points are all right of 1 mm.
  std::vector<std::array<double, 2>> square;
  for (const auto &p : points_mm(b))
    if (p[0] > 0.6) square.push_back(p);
  const auto alone = points_mm(a);
  ASSERT_EQ(square.size(), alone.size());
  for (size_t k = 0; k < alone.size(); ++k) {
    EXPECT_NEAR(square[k][0], alone[k][0], 1e-5);
    EXPECT_NEAR(square[k][1], alone[k][1], 1e-5);
  }
  // The machine file places it so too: at the work origin it would leave the work area.
  split m = run_kel({"mill", dir + "/edge.png", dir + "/edge.rml"});
  EXPECT_EQ(m.status, 255);
  EXPECT_TRUE(has(m.err, "job leaves the work area")) << m.err;
  EXPECT_FALSE(exists(dir + "/edge.rml"));
  EXPECT_EQ(run_kel({"mill", dir + "/edge.png", dir + "/edge.rml", "--origin", "0.5,0.5"}).status, 0);
}

// Copper regions and holes of fewer pixels than a disc of --min-feature are dropped and counted;
// --drill never drills one.
TEST(Copper, SpecksAreDroppedCountedAndNeverDrilled) {
  const std::string dir = scratch();
  // At 1000 dpi a disc of 0.1 mm covers 12.2 pixels: 2 x 2 specks go, a 5 x 5 hole stays.
  std::vector<std::vector<uint32_t>> board = blank(120, 80, 0);
  fill(board, 10, 10, 60, 60, 255);
  fill(board, 20, 20, 2, 2, 0);     // a speck of a hole
  fill(board, 40, 40, 5, 5, 0);     // a hole kept
  fill(board, 90, 30, 2, 2, 255);   // a speck of copper
  fill(board, 100, 60, 3, 3, 255);  // another
  write_grey_png(dir + "/board.png", board, 1000);
  split r = run_kel({"trace", dir + "/board.png", dir + "/board.path", "--min-feature", "0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "   specks: 2 copper and 1 hole smaller than 0.1 mm dropped\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   1 hole narrower than the 0.4 mm tool is not cut: at ")) << r.out;
  // The default, a tenth of the tool (0.04 mm, 1.95 pixels), keeps them all.
  r = run_kel({"trace", dir + "/board.png", dir + "/all.path"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "specks:")) << r.out;
  EXPECT_TRUE(has(r.out, "   2 holes narrower than the 0.4 mm tool are not cut: at ")) << r.out;
  EXPECT_EQ(values_of(read_path(dir + "/all.path")).size(), 3u);  // the board and the two specks
  EXPECT_EQ(values_of(read_path(dir + "/board.path")).size(), 1u);

  // A one-pixel sliver in a cut-out's board is dropped by the default (0.08 mm for a 0.8 mm
  // tool, 7.8 pixels), not drilled; the narrow hole beside it is.
  std::vector<std::vector<uint32_t>> interior = blank(200, 200, 0);
  fill(interior, 20, 20, 160, 160, 255);
  fill(interior, 60, 60, 1, 6, 0);      // the sliver
  fill(interior, 120, 120, 10, 10, 0);  // 0.25 mm across
  write_grey_png(dir + "/interior.png", interior, 1000);
  split c = run_kel({"mill", dir + "/interior.png", dir + "/cut.rml", "--tool", "0.8", "--depth", "1.7", "--drill"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(has(c.out, "   specks: 1 hole smaller than 0.08 mm dropped\n")) << c.out;
  EXPECT_TRUE(has(c.out, "   1 hole narrower than the 0.8 mm tool is drilled: at (")) << c.out;
  c = run_kel({"mill", dir + "/interior.png", dir + "/all.rml", "--tool", "0.8", "--depth", "1.7", "--drill",
               "--min-feature", "0"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(has(c.out, "   2 holes narrower than the 0.8 mm tool are drilled: ")) << c.out;

  split bad = run_kel({"trace", dir + "/board.png", dir + "/bad.path", "--min-feature", "-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "kel: oops -- --min-feature must be a finite size of at least 0 mm, not -1\n");
}

// The --invert hint comes on copper over most of the image unless dark holes in it say it is
// light copper drilled; a job with nothing to cut is refused without a file.
TEST(Copper, HonestNoticesAndRefusals) {
  const std::string dir = scratch();
  struct hint_case {
    const char *name;
    bool drilled;  // dark drill holes in the light copper, else light ones in the dark
    const char *percent;
  };
  for (const hint_case &c : {hint_case{"drilled", true, "81"}, hint_case{"dark", false, "85"}}) {
    SCOPED_TRACE(c.name);
    // Light over most of the image, a dark strip at the left, five holes of 0.2 mm: dark ones in
    // the light (light copper drilled) or light ones in the strip (dark copper drilled).
    std::vector<std::vector<uint32_t>> rows = blank(200, 100, 255);
    fill(rows, 0, 0, 34, 100, 0);
    for (int k = 0; k < 5; ++k)
      if (c.drilled)
        fill(rows, 60 + 25 * k, 45, 8, 8, 0);
      else
        fill(rows, 13, 5 + 20 * k, 8, 8, 255);
    const std::string png = dir + "/" + c.name + ".png";
    write_grey_png(png, rows, 1000);
    split r = run_kel({"trace", png, dir + "/" + c.name + ".path"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string hint =
        "kel: copper covers " + std::string(c.percent) + " % of " + png + ": if the copper is dark, use --invert\n";
    EXPECT_EQ(has(r.out + r.err, hint), !c.drilled) << r.out << r.err;
    EXPECT_EQ(has(r.out + r.err, "copper covers"), !c.drilled) << r.out << r.err;
  }

  struct empty_case {
    std::vector<std::string> args;
    std::string line;
  };
  std::vector<std::vector<uint32_t>> none = blank(40, 40, 0);
  write_grey_png(dir + "/blank.png", none, 1000);
  std::vector<std::vector<uint32_t>> speck = blank(40, 40, 0);
  fill(speck, 20, 20, 1, 1, 255);
  write_grey_png(dir + "/speck.png", speck, 1000);
  const std::string out = dir + "/out.rml";
  for (const empty_case &c : std::vector<empty_case>{
           {{"trace", dir + "/blank.png", out}, dir + "/blank.png has no copper to isolate"},
           {{"mill", dir + "/blank.png", out}, dir + "/blank.png has no copper to isolate"},
           {{"mill", dir + "/speck.png", out}, dir + "/speck.png has no copper to isolate"},
           {{"mill", dir + "/blank.png", out, "--depth", "1"}, dir + "/blank.png has no board to cut out"},
       }) {
    SCOPED_TRACE(c.line);
    split r = run_kel(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + c.line + "\n");
    EXPECT_FALSE(exists(out));
  }
}
