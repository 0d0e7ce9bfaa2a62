// Features at their true scale: the centre of pixel column c and row r (from the top) lands at
// ((c + 0.5) / P, (ny - 1 - r + 0.5) / P) mm from the image's lower left corner, plus the origin,
// in every file the command writes from an image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Every x and y the file cuts at, in mm: G-code's G1 words, or RML's PD at 100 units a mm.
std::vector<std::pair<double, double>> cut_points(const std::string &text, bool gcode) {
  std::vector<std::pair<double, double>> points;
  if (gcode) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      double x, y;
      if (sscanf(line.c_str(), "G1 X%lf Y%lf", &x, &y) == 2) points.push_back({x, y});
    }
  } else {
    std::istringstream commands(text);
    for (std::string c; std::getline(commands, c, ';');) {
      long x, y;
      if (!c.empty() && c[0] == '\n') c.erase(0, 1);
      if (sscanf(c.c_str(), "PD%ld,%ld", &x, &y) == 2) points.push_back({x / 100.0, y / 100.0});
    }
  }
  return points;
}

}  // namespace

TEST(Scale, PixelCentresLandWhereTheImagePutsThem) {
  // 200 x 100 pixels, copper in columns 40 to 59 and 140 to 159 of rows 30 to 69. With no offset
  // the pixel tracer's one contour of each runs through the centres of its outermost pixels.
  std::vector<std::vector<uint32_t>> samples(100, std::vector<uint32_t>(200, 0));
  for (int r = 30; r < 70; ++r)
    for (int c : {40, 140})
      for (int k = 0; k < 20; ++k) samples[r][c + k] = 255;
  const std::string dir = scratch(), image = dir + "/sq.png";
  write_grey_png(image, samples, 1000);
  for (const char *dpi : {"150", "1000", "2400"}) {
    const double pixel = 25.4 / std::stod(dpi);
    for (const bool gcode : {true, false}) {
      SCOPED_TRACE(std::string(dpi) + (gcode ? " dpi, G-code" : " dpi, RML"));
      const std::string out = dir + (gcode ? "/sq.nc" : "/sq.rml");
      std::vector<std::string> argv = {"mill", image,      out,   "--offset", "0",  "--passes",   "1",    "--dpi",
                                       dpi,    "--origin", "3,2", "--force",  "-q", "--contours", "pixel"};
      if (gcode) argv.insert(argv.end(), {"--machine", "grbl"});
      const split r = run_kel(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<std::pair<double, double>> points = cut_points(read_file(out), gcode);
      ASSERT_FALSE(points.empty());
      // Within half the machine's unit of a pixel centre's place (the steps are held in single
      // precision, as the machine files take them: a few hundred-millionths more).
      const double unit = (gcode ? 0.0005 : 0.005) + 1e-7;
      double low_x = HUGE_VAL, high_x = -HUGE_VAL, low_y = HUGE_VAL, high_y = -HUGE_VAL;
      for (const auto &p : points) {
        low_x = std::fmin(low_x, p.first), high_x = std::fmax(high_x, p.first);
        low_y = std::fmin(low_y, p.second), high_y = std::fmax(high_y, p.second);
      }
      EXPECT_NEAR(low_x, 3 + 40.5 * pixel, unit);
      EXPECT_NEAR(high_x, 3 + 159.5 * pixel, unit);
      EXPECT_NEAR(low_y, 2 + (99 - 69 + 0.5) * pixel, unit);
      EXPECT_NEAR(high_y, 2 + (99 - 30 + 0.5) * pixel, unit);
    }
  }
  // The traced .path's own grid maps its positions to the same centres.
  ASSERT_EQ(run_kel({"trace", image, dir + "/sq.path", "--offset", "0", "-q", "--contours", "pixel"}).status, 0);
  const kel_vars v = read_path(dir + "/sq.path");
  const double pixel = 1000.0 / 39370;     // the PNG's 39370 pixels a metre
  EXPECT_NEAR(v.xmin, 0.5 * pixel, 1e-6);  // the .path file's six decimals
  EXPECT_NEAR(v.ymin, 0.5 * pixel, 1e-6);
  EXPECT_NEAR(v.xmin + 40 * v.dx / (v.nx - 1), 40.5 * pixel, 1e-6);
  EXPECT_NEAR(v.xmin + 159 * v.dx / (v.nx - 1), 159.5 * pixel, 1e-6);
}
