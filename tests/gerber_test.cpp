// Gerber layers against gerbv's own export of the same file on the same frame, the raster's
// placement in mm, X2 attributes, refusals, and the outline's loops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Fixtures in mm on a frame of half an inch square from the origin.
const char *const head_mm = "%FSLAX46Y46*%\n%MOMM*%\n";
// Field order is left, bottom, right, top. The side of 12.7 mm is a whole number of pixels at both
// resolutions compared with gerbv: 500 at 1000 dpi and 300 at 600 dpi.
const kel_gerber_frame frame = {0, 0, 12.7, 12.7};

// One complete Gerber file: the body is written out as it stands, and the name serves as both its
// file name and its trace label.
struct fixture {
  const char *name;
  std::string body;
};

// Built once, on the first call, so references to its elements stay valid for the whole run. Order
// matters: other tests take front() as a plain layer without attributes and back() as the one with
// X2 attributes, so new fixtures belong in between. In the mm bodies the 4.6 format makes X2000000
// 2 mm; in the inch one the 2.4 format makes X01000 0.1 inch, or 2.54 mm.
const std::vector<fixture> &fixtures() {
  static const std::vector<fixture> f = {
      {"circle", std::string(head_mm) +
                     "%ADD10C,1.5*%\n%ADD11C,0.3*%\nD10*\nX2000000Y2000000D03*\nX9000000Y3000000D03*\n"
                     "D11*\nX2000000Y2000000D02*\nX9000000Y10000000D01*\nX3000000Y10500000D01*\nM02*\n"},
      {"circle_with_hole", std::string(head_mm) + "%ADD10C,3.0X1.2*%\nD10*\nX6000000Y6000000D03*\nM02*\n"},
      {"rectangle", std::string(head_mm) +
                        "%ADD10R,2.0X1.0*%\n%ADD11R,0.6X0.3*%\nD10*\nX3000000Y3000000D03*\n"
                        "D11*\nX2000000Y8000000D02*\nX10000000Y11000000D01*\nX10000000Y6000000D01*\nM02*\n"},
      {"obround", std::string(head_mm) + "%ADD10O,3.0X1.2*%\n%ADD11O,1.0X2.5*%\nD10*\nX4000000Y4000000D03*\nD11*\n"
                                         "X9000000Y8000000D03*\nM02*\n"},
      {"polygon", std::string(head_mm) + "%ADD10P,3.0X6X15*%\n%ADD11P,2.0X5X0X0.8*%\nD10*\nX4000000Y4000000D03*\nD11*\n"
                                         "X9000000Y9000000D03*\nM02*\n"},
      {"macro_circle", std::string(head_mm) +
                           "%AMDOT*1,1,$1,0,0*1,0,$2,0.5,0*%\n%ADD10DOT,3.0X1.0*%\nD10*\nX6000000Y6000000D03*\n"
                           "M02*\n"},
      {"macro_outline", std::string(head_mm) +
                            "%AMARROW*4,1,4,0,0,4,0,4,2,2,4,0,0,30*%\n%ADD10ARROW*%\nD10*\nX4000000Y3000000D03*\n"
                            "M02*\n"},
      {"macro_polygon",
       std::string(head_mm) + "%AMHEX*5,1,6,0,0,4,10*%\n%ADD10HEX*%\nD10*\nX6000000Y6000000D03*\nM02*\n"},
      {"macro_lines", std::string(head_mm) + "%AMBARS*20,1,0.8,-2,-1,3,2,0*21,1,4,1,0,-2,25*%\n%ADD10BARS*%\nD10*\n"
                                             "X6000000Y6000000D03*\nM02*\n"},
      {"macro_thermal",
       std::string(head_mm) + "%AMTH*7,0,0,5,3.5,0.6,45*%\n%ADD10TH*%\nD10*\nX6000000Y6000000D03*\nM02*\n"},
      {"macro_expressions", std::string(head_mm) +
                                "%AMPAD*$3=$1+$2*$4=$3x0.5*1,1,$3,0,0*21,0,$4,$2,0,0,0*%\n%ADD10PAD,2.0X1.0*%\nD10*\n"
                                "X6000000Y6000000D03*\nM02*\n"},
      {"region", std::string(head_mm) +
                     "%ADD10C,0.1*%\nD10*\nG36*\nX2000000Y2000000D02*\nG01X10000000Y2000000D01*\n"
                     "X10000000Y8000000D01*\nG75*\nG03X6000000Y8000000I-2000000J0D01*\nG01X2000000Y10000000D01*\n"
                     "X2000000Y2000000D01*\nG37*\nM02*\n"},
      {"arc_single_quadrant", std::string(head_mm) +
                                  "%ADD10C,0.5*%\nD10*\nG74*\nX3000000Y6000000D02*\nG02X6000000Y9000000I3000000J0D01*\n"
                                  "G03X9000000Y6000000I0J3000000D01*\nM02*\n"},
      {"arc_multi_quadrant",
       std::string(head_mm) + "%ADD10C,0.4*%\nD10*\nG75*\nX10000000Y6000000D02*\nG03X10000000Y6000000I-4000000J0D01*\n"
                              "X3000000Y3000000D02*\nG02X5000000Y3000000I1000000J0D01*\nM02*\n"},
      {"polarity", std::string(head_mm) +
                       "%ADD10R,8.0X8.0*%\n%ADD11C,2.0*%\n%ADD12C,0.5*%\nD10*\nX6000000Y6000000D03*\n%LPC*%\nD11*\n"
                       "X6000000Y6000000D03*\nD12*\nX3000000Y3000000D02*\nX9000000Y9000000D01*\n%LPD*%\nD12*\n"
                       "X6000000Y6000000D03*\nM02*\n"},
      {"step_and_repeat", std::string(head_mm) +
                              "%SRX3Y2I3.5J4.5*%\n%ADD10C,1.0*%\n%ADD11R,0.5X2.0*%\nD10*\nX2000000Y2000000D03*\nD11*\n"
                              "X3200000Y2000000D03*\n%SR*%\nM02*\n"},
      {"inch",
       "%FSLAX24Y24*%\n%MOIN*%\n%ADD10C,0.050*%\n%ADD11R,0.1X0.06*%\nD10*\nX01000Y01000D02*\nX04000Y03000D01*\n"
       "D11*\nX02500Y04000D03*\nM02*\n"},
      {"kicad6",
       "%TF.GenerationSoftware,KiCad,Pcbnew,6.0.11*%\n%TF.CreationDate,2023-01-01T10:00:00+00:00*%\n"
       "%TF.FileFunction,Copper,L1,Top*%\n%TF.FilePolarity,Positive*%\n%FSLAX46Y46*%\n"
       "G04 Gerber Fmt 4.6, Leading zero omitted, Abs format (unit mm)*\n%MOMM*%\n%LPD*%\nG01*\n"
       "G04 APERTURE LIST*\n%TA.AperFunction,SMDPad,CuDef*%\n%ADD10R,1.500000X1.000000*%\n%TD*%\n"
       "%TA.AperFunction,Conductor*%\n%ADD11C,0.250000*%\n%TD*%\nG04 APERTURE END LIST*\nD10*\n"
       "%TO.P,R1,1*%\n%TO.N,GND*%\nX3000000Y3000000D03*\n%TD*%\nD11*\n%TO.N,GND*%\n"
       "X3000000Y3000000D02*\nX9000000Y9000000D01*\n%TD*%\nM02*\n"},
  };
  return f;
}

// Walks PATH from left to right and returns the first gerbv with its owner's execute bit set, or
// an empty string, on which the comparison test skips itself.
std::string gerbv_program() {
  const char *path = getenv("PATH");
  std::string p = path ? path : "";
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find(':', at);
    // The last entry has no colon after it, so it ends at the string's end. For "/a:/b" the
    // entries start at 0 and 3, and the next start, 6, is past the length of 5 and ends the loop.
    if (end == std::string::npos) end = p.size();
    const std::string c = p.substr(at, end - at) + "/gerbv";
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return c;
    at = end + 1;
  }
  return "";
}

std::string written(const fixture &f) {
  const std::string name = scratch() + "/" + f.name + ".gbr";
  write_file(name, f.body);
  return name;
}

// A two-valued raster: 1 where a sample is at least half of full scale.
std::vector<std::vector<int>> levels(const kel_vars &v) {
  // Rows come first, as in v.array, so both rasters are indexed [row][column].
  std::vector<std::vector<int>> r(v.ny, std::vector<int>(v.nx));
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) r[i][j] = v.array[i][j] >= 128;
  return r;
}

std::vector<std::vector<int>> ours(const std::string &name, float dpi, const kel_gerber_frame &f) {
  kel_vars v = init_vars();
  // The reader prints a report on success; capturing it here keeps it out of the test log, and the
  // text is dropped.
  capture([&] { kel_read_gerber(&v, name.c_str(), dpi, &f); });
  return levels(v);
}

// gerbv's PNG export of name on the frame (inches from its lower left corner), white on black.
std::vector<std::vector<int>> theirs(const std::string &gerbv, const std::string &name, int dpi,
                                     const kel_gerber_frame &f) {
  char origin[64], window[64];
  // The frame is in mm and gerbv's -O and -W take inches: a side of 12.7 mm becomes 0.500000. The
  // window is a size, not a corner, hence the differences below.
  snprintf(origin, sizeof origin, "%.6fx%.6f", f.left / 25.4, f.bottom / 25.4);
  snprintf(window, sizeof window, "%.6fx%.6f", (f.right - f.left) / 25.4, (f.top - f.bottom) / 25.4);
  const std::string png = name + ".gerbv.png";
  // The border of 0 matters: gerbv otherwise adds a margin around the drawing, and the image would
  // no longer cover just the frame, pixel for pixel.
  const split r = run_split({gerbv, "-x", "png", "-D", std::to_string(dpi), "-B", "0", "-O", origin, "-W", window, "-b",
                             "#000000", "-f", "#FFFFFFFF", "-o", png, name});
  // An EXPECT rather than an ASSERT, because GoogleTest's ASSERT macros return without a value and
  // so can't be used in a function that returns one.
  EXPECT_EQ(r.status, 0) << r.err;
  kel_vars v = init_vars();
  capture([&] { kel_read_image(&v, png.c_str(), float(dpi), 0); });
  return levels(v);
}

// Pixels where a and b differ, and those of them with no change of the other raster's colour
// within one pixel (a difference that is not a band along an edge).
struct difference {
  // off_edge counts a subset of differ; copper counts the set pixels of the first raster alone, so
  // that a caller can tell a real match from two blank images.
  long differ = 0, off_edge = 0, copper = 0;
};
// Both rasters must have the same size: b is indexed with a's bounds and nothing is checked here,
// so callers compare the sizes first. An empty a gives zero counts without touching a[0].
difference compare(const std::vector<std::vector<int>> &a, const std::vector<std::vector<int>> &b) {
  difference d;
  const long ny = long(a.size()), nx = ny ? long(a[0].size()) : 0;
  // True if one of the up to eight neighbours has another value than the pixel itself. Neighbours
  // beyond the raster are left out, so the raster's border does not count as an edge.
  auto edge = [&](const std::vector<std::vector<int>> &r, long i, long j) {
    for (long di = -1; di <= 1; ++di)
      for (long dj = -1; dj <= 1; ++dj) {
        const long y = i + di, x = j + dj;
        if (y >= 0 && y < ny && x >= 0 && x < nx && r[y][x] != r[i][j]) return true;
      }
    return false;
  };
  for (long i = 0; i < ny; ++i)
    for (long j = 0; j < nx; ++j) {
      d.copper += a[i][j];
      if (a[i][j] == b[i][j]) continue;
      ++d.differ;
      // Both rasters must have an edge here for the difference to be excused. With rows 1100 and
      // 1000 column 1 differs but touches an edge in each, so a shift of one pixel passes. With
      // 11100 and 10000 column 1 has no edge within reach in the first, so a shift of two is
      // counted. A shape missing from one raster is counted too.
      if (!edge(a, i, j) || !edge(b, i, j)) ++d.off_edge;
    }
  return d;
}

TEST(GerberTest, EveryFixtureMatchesGerbvWithinAnEdgeBand) {
  const std::string gerbv = gerbv_program();
  if (gerbv.empty()) GTEST_SKIP() << "gerbv is not installed";
  for (const fixture &f : fixtures())
    for (int dpi : {1000, 600}) {
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(dpi) + " dpi");
      const std::string name = written(f);
      const auto a = ours(name, float(dpi), frame), b = theirs(gerbv, name, dpi, frame);
      // These two checks must be fatal, since compare would otherwise read outside the smaller
      // raster.
      ASSERT_EQ(a.size(), b.size());
      ASSERT_EQ(a[0].size(), b[0].size());
      const difference d = compare(a, b);
      // Two empty rasters would agree perfectly, so some copper has to be there: 1000 pixels are
      // about 0.65 square mm at 1000 dpi and 1.8 at 600 dpi.
      EXPECT_GT(d.copper, 1000);
      // Only differences away from an edge fail the test; the total is just printed to help judge
      // a failure.
      EXPECT_EQ(d.off_edge, 0) << d.differ << " pixels differ";
    }
}

// The raster's placement on its own: a rectangle's pixels are those whose centres lie inside it,
// column j's centre at left + (j + 0.5) 25.4 / dpi, row 0 at the top; the frame may start
// anywhere.
TEST(GerberTest, PixelsAreThoseWhoseCentresLieInside) {
  const std::string name = scratch() + "/box.gbr";
  // A 2 x 1 mm rectangle centred on (2, 1.5): x 1 to 3, y 1 to 2.
  write_file(name, std::string(head_mm) + "%ADD10R,2.0X1.0*%\nD10*\nX2000000Y1500000D03*\nM02*\n");
  struct place {
    kel_gerber_frame f;
    float dpi;
  };
  // The first frame starts at the origin, the second at a negative left and a fractional bottom,
  // and the third has coarser pixels. None of them is a whole number of pixels wide.
  for (const place &p :
       {place{{0, 0, 5, 4}, 1000}, place{{-1.3, 0.4, 4.1, 3.3}, 1000}, place{{0.5, 0.5, 3.5, 2.5}, 300}}) {
    kel_vars v = init_vars();
    capture([&] { kel_read_gerber(&v, name.c_str(), p.dpi, &p.f); });
    const double pitch = 25.4 / p.dpi;
    // A partly covered column counts as a whole one: 5 mm at 1000 dpi is 196.85 pixels, so 197.
    // Taking off 0.001 mm keeps rounding from adding a column to a frame that is an exact number
    // of pixels wide.
    EXPECT_EQ(v.nx, uint32_t(std::ceil((p.f.right - p.f.left - 0.001) / pitch)));
    // The raster's width is that of its whole pixels, not the frame's: 197 x 0.0254 = 5.0038 mm
    // for the frame of 5 mm.
    EXPECT_DOUBLE_EQ(v.dx, v.nx * pitch);
    for (uint32_t i = 0; i < v.ny; ++i)
      for (uint32_t j = 0; j < v.nx; ++j) {
        // Rows are numbered from the top but measured from the frame's bottom, so the last row's
        // centre is half a pixel above the bottom, and any excess from rounding up lies beyond the
        // right and top sides.
        const double x = p.f.left + (j + 0.5) * pitch, y = p.f.bottom + (v.ny - i - 0.5) * pitch;
        const bool in = x > 1 && x < 3 && y > 1 && y < 2;
        ASSERT_EQ(v.array[i][j], in ? 255u : 0u) << "column " << j << ", row " << i;
      }
  }
}

// With a null frame the raster covers the layer's own extent. The 2 x 1 mm pad centred on (2, 1.5)
// starts at (1, 1), and at 254 dpi a pixel is 0.1 mm, which gives 20 x 10 pixels.
TEST(GerberTest, OwnBoxWithoutAFrameAndTheReport) {
  const std::string name = scratch() + "/pad.gbr";
  write_file(name, std::string(head_mm) + "%ADD10R,2.0X1.0*%\nD10*\nX2000000Y1500000D03*\nM02*\n");
  kel_vars v = init_vars();
  const std::string out = capture([&] { kel_read_gerber(&v, name.c_str(), 254, nullptr); });
  EXPECT_EQ(out, "read " + name +
                     "\n   Gerber layer: 2.000 x 1.000 mm from (1.000, 1.000)\n   x pixels: 20, y pixels: 10\n"
                     "   resolution: 254 dpi\n   dx: 2.000000 mm, dy: 1.000000 mm\n");
  EXPECT_EQ(v.bit_depth, 8u);
  EXPECT_EQ(v.array[5][10], 255u);
}

TEST(GerberTest, FileAttributes) {
  const fixture &k = fixtures().back();
  const kel_gerber_layer l = kel_gerber_file(written(k).c_str());
  EXPECT_EQ(l.function, "Copper,L1,Top");
  EXPECT_EQ(l.polarity, "Positive");
  // The box includes the width of the apertures. Its left is that of the 1.5 mm wide pad at x 3,
  // so 2.25, further out than the trace's 2.875; its top is that of the 0.25 mm trace ending at y
  // 9, so 9.125.
  EXPECT_NEAR(l.box.left, 3 - 0.75, 1e-6);
  EXPECT_NEAR(l.box.top, 9 + 0.125, 1e-6);
  // A layer without X2 attributes is still read, and its function is left empty.
  const kel_gerber_layer plain = kel_gerber_file(written(fixtures().front()).c_str());
  EXPECT_EQ(plain.function, "");
}

TEST(GerberTest, TellsGerberApartAndTheArtworkReaderTakesIt) {
  const std::string dir = scratch();
  // The name gives no hint here and the file opens with a comment rather than the format line, so
  // it has to be recognised from its content.
  write_file(dir + "/layer.txt", "G04 a comment*\n" + std::string(head_mm) + "%ADD10C,1*%\nD10*\nX1Y1D03*\nM02*\n");
  write_file(dir + "/notes.txt", "hello\n");
  // This test writes no board.GTL, so the answer has to come from the file name alone.
  EXPECT_TRUE(kel_is_gerber((dir + "/board.GTL").c_str()));
  EXPECT_TRUE(kel_is_gerber((dir + "/layer.txt").c_str()));
  EXPECT_FALSE(kel_is_gerber((dir + "/notes.txt").c_str()));
  kel_vars v = init_vars();
  const std::string name = written(fixtures().front());
  bool drawing = false;
  // The resolution is passed as 0, and the report checked below shows that a Gerber layer is then
  // drawn at 1000 dpi.
  const std::string out = capture([&] { drawing = kel_read_artwork(&v, name.c_str(), 0, 0); });
  EXPECT_TRUE(drawing);
  EXPECT_TRUE(has(out, "   resolution: 1000 dpi\n")) << out;
  // The layer's box runs from (1.25, 1.25) to (9.75, 10.65), and halfway up its left side nothing
  // is drawn: the trace crosses that height near x 5.5.
  EXPECT_EQ(v.array[v.ny / 2][0], 0u);
  // A negative layer's drawing is where the copper is absent.
  write_file(dir + "/plane.gbr", "%TF.FilePolarity,Negative*%\n" + fixtures().front().body);
  kel_vars plane = init_vars();
  capture([&] { kel_read_artwork(&plane, (dir + "/plane.gbr").c_str(), 0, 0); });
  ASSERT_EQ(plane.nx, v.nx);
  ASSERT_EQ(plane.ny, v.ny);
  // The attribute leaves the extent unchanged, so the two rasters line up and each pixel must be
  // the other's complement, 255 against 0.
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) ASSERT_EQ(plane.array[i][j], 255 - v.array[i][j]);
  // From here a fatal error is thrown as an exception that the test can examine. The setting
  // outlasts the call, so it is switched back at the end for the tests that follow.
  kel_fatal_throw(true);
  EXPECT_EQ(fails([&] { kel_read_artwork(&v, (dir + "/notes.txt").c_str(), 0, 0); }),
            "kel: oops -- can't read " + dir + "/notes.txt: not a PNG image or an SVG drawing\n");
  kel_fatal_throw(false);
}

TEST(GerberTest, RefusalsAreOneLine) {
  const std::string dir = scratch();
  write_file(dir + "/empty.gbr", "");
  // Complete but for the closing M02, so only the missing end code can be the reason for the
  // refusal.
  write_file(dir + "/cut.gbr", std::string(head_mm) + "%ADD10C,1*%\nD10*\nX1Y1D03*\n");
  write_file(dir + "/undefined.gbr", std::string(head_mm) + "%ADD10C,1*%\nD11*\nX1Y1D03*\nM02*\n");
  kel_fatal_throw(true);
  kel_vars v = init_vars();
  // One file has no bytes and the other is never written. Only the form of the message is checked:
  // kel's prefix, and a single newline as its last character.
  for (const char *n : {"empty.gbr", "missing.gbr"}) {
    const std::string out = fails([&] { kel_read_gerber(&v, (dir + "/" + n).c_str(), 1000, nullptr); });
    EXPECT_EQ(out.rfind("kel: oops -- ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
  EXPECT_EQ(fails([&] { kel_read_gerber(&v, (dir + "/cut.gbr").c_str(), 1000, nullptr); }),
            "kel: oops -- " + dir + "/cut.gbr: Missing Gerber EOF code\n");
  EXPECT_EQ(fails([&] { kel_read_gerber(&v, (dir + "/undefined.gbr").c_str(), 1000, nullptr); }),
            "kel: oops -- " + dir + "/undefined.gbr: Found undefined D code D11 at line 5\n");
  // The right side lies left of the left side, so the width is -1 mm while the height is a valid 1
  // mm: one bad dimension is enough for a refusal.
  const kel_gerber_frame flat = {0, 0, -1, 1};
  const std::string pad = written(fixtures().front());
  EXPECT_EQ(fails([&] { kel_read_gerber(&v, pad.c_str(), 1000, &flat); }),
            "kel: oops -- " + pad + ": the frame has no extent\n");
  kel_fatal_throw(false);
}

// The examples gerbv's package installs: each layer renders or is refused with one line.
TEST(GerberTest, GerbvExamplesRenderOrAreRefusedWithOneLine) {
  const std::string root = "/usr/share/doc/gerbv/examples";
  struct stat st;
  if (stat(root.c_str(), &st) != 0) GTEST_SKIP() << "gerbv's examples are not installed";
  kel_fatal_throw(true);
  int rendered = 0;
  for (const std::string &dir : list_dir(root))
    for (const std::string &file : list_dir(root + "/" + dir)) {
      const std::string name = root + "/" + dir + "/" + file;
      SCOPED_TRACE(name);
      kel_vars v = init_vars();
      // Either outcome is accepted for a single file; a refusal only has to be well formed. The
      // checks are non-fatal, so the loop goes on to the next file and the throwing mode is
      // switched off after it.
      try {
        capture([&] { kel_read_gerber(&v, name.c_str(), 100, nullptr); });
        ++rendered;
      } catch (const kel_error &e) {
        const std::string line = e.what();
        EXPECT_EQ(line.rfind("kel: oops -- ", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // Searches again from one character past the first match. If the name is absent, npos + 1
        // wraps to 0 and the whole line is searched in vain, so a message that never names the
        // file passes as well.
        EXPECT_EQ(line.find(name, line.find(name) + 1), std::string::npos) << "names the file twice: " << line;
      }
    }
  kel_fatal_throw(false);
  // Guards against a reader that refuses everything, which the loop alone would accept.
  EXPECT_GT(rendered, 10);
}

// Outline layers: a square with one rounded corner and a round cut-out inside, drawn in pieces
// out of order and some backwards.
std::string outline(const std::string &gap) {
  // The parameter is the Y, in millionths of a mm, at which the right side starts: "10000000"
  // meets the corner's arc at (20, 10), while "9650000" stops 0.35 mm short of it. The G01 after
  // the arc is needed because the interpolation mode persists, and the next D01 would otherwise be
  // read as an arc. Under G75 the last arc, which ends where it starts, is a full circle of radius
  // 1 around (7, 5).
  return std::string(head_mm) +
         "%TF.FileFunction,Profile,NP*%\n%ADD10C,0.1*%\nD10*\nG75*\n"
         "X10000000Y0D02*\nX0D01*\n"    // bottom, right to left
         "X0Y0D02*\nX0Y10000000D01*\n"  // left
         "X20000000Y" +
         gap +
         "D02*\nX20000000Y0D01*\n"                                               // right, upward
         "X8000000Y10000000D02*\nX0Y10000000D01*\n"                              // top, backwards
         "X20000000Y10000000D02*\nG03X18000000Y12000000I-2000000J0D01*\nG01*\n"  // the round corner
         "X20000000Y0D02*\nX10000000Y0D01*\n"
         "X18000000Y12000000D02*\nX8000000Y10000000D01*\n"
         "X6000000Y5000000D02*\nG02X6000000Y5000000I1000000J0D01*\nM02*\n";
}

TEST(GerberTest, OutlineLoopsAndTheBoardRaster) {
  const std::string name = scratch() + "/edge.gbr";
  write_file(name, outline("10000000"));
  const kel_outline o = kel_read_outline(name.c_str(), 0.01);
  // The eight pieces of the contour must be chained into one loop whatever their order and
  // direction, and the circle forms the other. The board comes first and the cut-out second, which
  // the area checks below rely on.
  ASSERT_EQ(o.loops.size(), 2u);
  // Extents follow the centre line of the strokes: with the 0.1 mm pen included, the left would be
  // -0.05.
  EXPECT_NEAR(o.box.left, 0, 1e-9);
  EXPECT_NEAR(o.box.right, 20, 1e-9);
  EXPECT_NEAR(o.box.top, 12, 1e-3);
  // The board's area: 20 x 10, the corner's quarter disc of radius 2 above the top edge at x 18
  // to 20 with the triangle from (8, 10) to (18, 12); the cut-out a disc of radius 1.
  auto area = [](const std::vector<std::array<double, 2>> &l) {
    // The shoelace formula: half the sum of the cross products of neighbouring points. The modulo
    // joins the last point to the first, and the absolute value makes the result independent of
    // the direction in which the loop runs.
    double s = 0;
    for (size_t k = 0; k < l.size(); ++k) {
      const auto &p = l[k], &q = l[(k + 1) % l.size()];
      s += p[0] * q[1] - q[0] * p[1];
    }
    return std::fabs(s / 2);
  };
  // Arcs are flattened within a micrometre: a chord's segment loses under 2/3 of it times its length.
  EXPECT_NEAR(area(o.loops[0]), 200 + M_PI + 10, 0.003);
  EXPECT_NEAR(area(o.loops[1]), M_PI, 0.005);
  kel_vars v = init_vars();
  // A margin of 1 mm around the board's box gives 22 x 14 mm, so 220 x 140 pixels of 0.1 mm.
  const kel_gerber_frame f = {-1, -1, 21, 13};
  capture([&] { kel_outline_raster(&v, &o, name.c_str(), 254, &f); });
  EXPECT_EQ(v.nx, 220u);
  EXPECT_EQ(v.ny, 140u);
  long inside = 0;
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) inside += v.array[i][j] == 255;
  // The corner's quarter disc of radius 2 and the cut-out of radius 1 both have area pi, so the
  // one added and the other removed cancel and leave 210 square mm. The tolerance of 0.5 amounts
  // to 50 pixels.
  EXPECT_NEAR(inside * 0.01, 200 + 10, 0.5);  // pixels of 0.1 mm
  // Row 59 from the bottom and column 79 have their centre at (6.95, 4.95), inside the cut-out,
  // which must be empty; the next check is at (14.05, 1.05), on the board itself.
  EXPECT_EQ(v.array[140 - 1 - 59][79], 0u);   // beside the cut-out's centre (7, 5)
  EXPECT_EQ(v.array[140 - 1 - 20][150], 255u);
}

TEST(GerberTest, OutlineRefusals) {
  const std::string dir = scratch();
  write_file(dir + "/gap.gbr", outline("9650000"));
  // Two closed triangles side by side, of 12.5 and 1 square mm. Neither contains the other, so the
  // small one can't be a cut-out, and the message names a point of it.
  write_file(dir + "/out.gbr", std::string(head_mm) +
                                   "%ADD10C,0.1*%\nD10*\nX0Y0D02*\nX5000000Y0D01*\nX5000000Y5000000D01*\nX0Y0D01*\n"
                                   "X10000000Y0D02*\nX12000000Y0D01*\nX12000000Y1000000D01*\nX10000000Y0D01*\nM02*\n");
  // A single flash leaves a mark but has no path to follow, so there is nothing to build a loop
  // from.
  write_file(dir + "/flash.gbr", std::string(head_mm) + "%ADD10C,1*%\nD10*\nX1Y1D03*\nM02*\n");
  kel_fatal_throw(true);
  EXPECT_EQ(fails([&] { kel_read_outline((dir + "/gap.gbr").c_str(), 0.01); }),
            "kel: oops -- " + dir +
                "/gap.gbr: the outline does not close: a gap of 0.35 mm between (20.000, 10.000) and (20.000, "
                "9.650)\n");
  EXPECT_EQ(fails([&] { kel_read_outline((dir + "/out.gbr").c_str(), 0.01); }),
            "kel: oops -- " + dir + "/out.gbr: a loop of the outline through (10.000, 0.000) lies outside the board\n");
  EXPECT_EQ(fails([&] { kel_read_outline((dir + "/flash.gbr").c_str(), 0.01); }),
            "kel: oops -- " + dir + "/flash.gbr: the outline draws no lines or arcs\n");
  kel_fatal_throw(false);
  // A gap within the tolerance closes.
  EXPECT_EQ(kel_read_outline((dir + "/gap.gbr").c_str(), 0.4).loops.size(), 2u);
}

}  // namespace

namespace {

// The command on Gerber layers: the traces around a round pad (of a layer with X2 attributes) and the cut-out along a
// rectangular outline (its X2 file function Profile) lie at the tool's radius from the copper or the board's edge, in
// mm from the layer's box's lower left corner moved by --origin 1,1 (the pixel tracer's contours, half a pixel beyond).
TEST(GerberTest, TheCommandMillsLayersAndCutsAlongTheOutline) {
  const std::string dir = scratch();
  struct run {
    const char *name;
    std::string layer;
    std::vector<std::string> options;
    // Half the tool's diameter plus half a pixel of 0.0254 mm, because the pixel tracer's contour
    // runs that much further out: 0.2 + 0.0127 for the 0.4 mm tool.
    double radius;                                // mm of the cuts from the shape
    // Takes coordinates measured from the lower left corner of the layer's box. The pad of radius
    // 0.75 therefore has its centre at (0.75, 0.75) there, not at its (2, 2) in the file.
    std::function<double(double, double)> apart;  // mm of a point outside the shape from it
  };
  const std::vector<run> runs = {
      {"pad",
       "%TF.FileFunction,Copper,L1,Top*%\n" + std::string(head_mm) +
           "%TA.AperFunction,SMDPad,CuDef*%\n%ADD10C,1.5*%\n%TD*%\nD10*\n%TO.P,R1,1*%\nX2000000Y2000000D03*\n%TD*%"
           "\nM02*\n",
       {"--tool", "0.4"},
       0.2 + 0.0127,
       [](double x, double y) { return std::hypot(x - 0.75, y - 0.75) - 0.75; }},
      {"edge",
       std::string(head_mm) + "%TF.FileFunction,Profile,NP*%\n%ADD10C,0.1*%\nD10*\nX0Y0D02*\nX20000000Y0D01*\n"
                              "X20000000Y10000000D01*\nX0Y10000000D01*\nX0Y0D01*\nM02*\n",
       {"--tool", "1", "--depth", "1.6"},
       0.5 + 0.0127,
       [](double x, double y) {
         // Each axis contributes only the amount by which the point lies beyond the 20 x 10
         // rectangle, and hypot joins the two at the corners: (-0.3, 10.4) is 0.3 and 0.4 beyond,
         // so 0.5 away.
         return std::hypot(std::fmax(0, std::fmax(-x, x - 20)), std::fmax(0, std::fmax(-y, y - 10)));
       }},
  };
  for (const run &r : runs) {
    SCOPED_TRACE(r.name);
    const std::string layer = dir + "/" + r.name + ".gbr", out = dir + "/" + r.name + ".nc";
    write_file(layer, r.layer);
    std::vector<std::string> args = {"mill", layer, out, "--machine", "grbl", "--origin", "1,1", "--contours", "pixel"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const split s = run_kel(args);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // libgerbv's complaints about the X2 attributes kept quiet: only kel's own notices.
    for (size_t at = 0; at < s.err.size();) {
      EXPECT_EQ(s.err.compare(at, 5, "kel: "), 0) << s.err;
      const size_t end = s.err.find('\n', at);
      at = end == std::string::npos ? s.err.size() : end + 1;
    }
    const std::string g = read_file(out);
    int cuts = 0;
    double worst = 0;
    // Only cutting moves that begin with an X are measured; rapid moves and feeds along Z alone do
    // not match the pattern.
    for (size_t at = g.find("G1 X"); at != std::string::npos; at = g.find("G1 X", at + 1)) {
      double x, y;
      ASSERT_EQ(sscanf(g.c_str() + at, "G1 X%lf Y%lf", &x, &y), 2);
      // Subtracting 1 undoes --origin 1,1 and brings the point back to the box's corner. The
      // absolute difference counts cuts too close to the shape as well as cuts too far from it.
      worst = std::fmax(worst, std::fabs(r.apart(x - 1, y - 1) - r.radius));
      ++cuts;
    }
    // Without any moves the worst error would stay 0 and the next check would pass on an empty
    // program.
    EXPECT_GT(cuts, 20);
    // The traced contour's pixel steps keep it within two pixels of the offset (1.5 measured on the
    // outline's rounded corners).
    EXPECT_LE(worst, 0.0254 * 2) << "mm off the tool's radius at worst";
  }
}

}  // namespace
