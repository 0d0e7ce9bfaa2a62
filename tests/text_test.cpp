// Where the toolkit's texts go once a program has chosen two streams.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Reads back everything written to f through the same handle: the flush pushes out buffered
// output, and the rewind is needed because writing left the position at the end.
std::string contents(FILE *f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(TextStreams, ReportsApartFromNoticesProgressAndFatalLines) {
  std::string dir = scratch();
  // Its nx of 3 decides how many progress steps the distance transform prints below.
  write_file(dir + "/in.path", "2\nmm mm\n3 1 1\n1 1 0\n0 0 0\n.\n0 0\n");
  // A PNG without a resolution, for the reader's notice.
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_GRAY;
  const png_byte pixels[2] = {0, 255};
  ASSERT_TRUE(png_image_write_to_file(&image, (dir + "/in.png").c_str(), 0, pixels, 0, nullptr));

  FILE *reports = tmpfile(), *messages = tmpfile();
  ASSERT_TRUE(reports && messages);
  kel_text_streams(reports, messages);
  const std::string printed = capture([&] {
    kel_vars v = init_vars();
    kel_read_path(&v, (dir + "/in.path").c_str());
    kel_distances(&v);
    kel_read_png(&v, (dir + "/in.png").c_str());
    // Makes the missing file raise kel_error instead of ending the test process; its message must
    // still reach the messages stream.
    kel_fatal_throw(true);
    EXPECT_THROW(kel_read_path(&v, (dir + "/missing").c_str()), kel_error);
    kel_fatal_throw(false);
  });
  // Must come before the fclose calls, or later output would go to closed streams.
  kel_text_streams(nullptr, nullptr);

  EXPECT_EQ(printed, "");
  // The assumed 1000 pixels per inch is 1000 / 0.0254 = 39370 per metre, so 2 pixels span 2 * 25.4
  // / 1000 = 0.0508 mm.
  EXPECT_EQ(contents(reports),
            "read " + dir + "/in.path\n   degrees of freedom: 2\n   units: mm mm \n   segments: 1, points: 1\n" +
                "   nx: 3, ny: 1, nz: 1\n   dx: 1.000000, dy: 1.000000, dz: 0.000000\n" +
                "   xmin: 0.000000, ymin: 0.000000, zmin: 0.000000\n" + "read " + dir +
                "/in.png\n   bit depth: 8\n   x pixels: 2, y pixels: 1\n   x pixels/m: 39370, y pixels/m: 39370\n" +
                "   dx: 0.050800 mm, dy: 0.025400 mm\n");
  // One progress step per column, 0 to 2, each backing over the last, then the notice and the
  // fatal line in call order.
  EXPECT_EQ(contents(messages), "\b\b\b\b\b\b\b\b   0\b\b\b\b\b\b\b\b   1\b\b\b\b\b\b\b\b   2\n" +
                                    std::string("kel: no PNG resolution, assuming 1000 pixels per inch\n") +
                                    "kel: oops -- can't open " + dir + "/missing\n");
  fclose(reports);
  fclose(messages);

  // Back on stdout, both kinds together in the order made.
  const std::string back = capture([&] {
    kel_vars v = init_vars();
    kel_read_png(&v, (dir + "/in.png").c_str());
  });
  // Position 0 means nothing precedes the notice; text after the file's name is not compared.
  EXPECT_EQ(back.find("kel: no PNG resolution, assuming 1000 pixels per inch\nread " + dir + "/in.png\n"), 0u) << back;
}

}  // namespace
