// kel_read_png, kel_png_array and kel_write_png_K. Fixtures are written here with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// What a fixture holds: raw rows exactly as PNG stores them.
struct picture {
  // A fixture has to set the size; the other defaults describe an 8-bit grey image, not
  // interlaced, at 500 pixels per metre.
  uint32_t width = 0, height = 0;
  int depth = 8, type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  // When false, the pHYs chunk is left out of the file altogether, which is not the same as a
  // resolution of 0.
  bool phys = true;
  png_uint_32 res_x = 500, res_y = 500;
  int unit = PNG_RESOLUTION_METER;
  std::vector<png_color> palette;
  // There must be height rows, each with the full number of bytes for its width, channels and
  // depth, since libpng takes the lengths from the header and not from the vectors. Samples of 16
  // bits are stored high byte first.
  std::vector<std::vector<uint8_t>> rows;
};

// Returns void because ASSERT_TRUE and FAIL leave the function with a plain return, which a
// function with a result would not compile.
void write_png(const std::string &name, const picture &p) {
  FILE *f = fopen(name.c_str(), "wb");
  ASSERT_TRUE(f);
  // Without handlers of its own, libpng prints its message and jumps back to the setjmp below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 on the way in and something else when libpng reports an error in a later
  // call, so this block is the error path for the rest of the function.
  if (setjmp(png_jmpbuf(png))) {
    fclose(f);
    FAIL() << "libpng could not write the fixture " << name;
  }
  png_init_io(png, f);
  png_set_check_for_invalid_index(png, 0);  // some fixtures index beyond their palette
  png_set_IHDR(png, info, p.width, p.height, p.depth, p.type, p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), int(p.palette.size()));
  // Palette and resolution have to be set before png_write_info, which writes the chunks that come
  // ahead of the image data.
  if (p.phys) png_set_pHYs(png, info, p.res_x, p.res_y, p.unit);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // libpng's signature takes pointers to non-const bytes, though writing an image does not change
  // them.
  for (auto &r : p.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  // Takes complete rows from top to bottom for interlaced images as well; libpng splits them into
  // passes itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

// What libpng itself reads back from a file: header, pHYs and raw rows.
picture decode(const std::string &name) {
  picture p;
  FILE *f = fopen(name.c_str(), "rb");
  // This function returns a value, so ASSERT cannot be used; the failure is recorded and an empty
  // picture is returned.
  EXPECT_TRUE(f);
  if (!f) return p;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not read " << name;
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    // A fresh picture rather than the half-filled p, so that a comparison with the expected rows
    // fails plainly.
    return picture{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  p.width = png_get_image_width(png, info);
  p.height = png_get_image_height(png, info);
  p.depth = png_get_bit_depth(png, info);
  p.type = png_get_color_type(png, info);
  p.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Without a pHYs chunk the call returns 0 and leaves the arguments alone, so res_x and res_y
  // would still show their default of 500. The phys flag has to be looked at first.
  p.phys = png_get_pHYs(png, info, &p.res_x, &p.res_y, &p.unit) != 0;
  // No transformation is requested from libpng, so the row size and the bytes are those stored in
  // the file: packed bits, palette indexes or 16-bit samples.
  p.rows.assign(p.height, std::vector<uint8_t>(png_get_rowbytes(png, info)));
  std::vector<png_bytep> rows;
  for (auto &r : p.rows) rows.push_back(r.data());
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return p;
}

// Copies the samples out row by row through the row pointers, so the result stays the same when
// the record is read into again.
std::vector<std::vector<uint32_t>> raster(const kel_vars &v) {
  std::vector<std::vector<uint32_t>> r(v.ny);
  for (uint32_t i = 0; i < v.ny; ++i) r[i].assign(v.array[i], v.array[i] + v.nx);
  return r;
}

// A grey picture with every level of 1 to 254 present: g(i, j).
constexpr uint32_t W = 37, H = 9;
// The remainder is 0 to 253, so the level is 1 to 254: row 1, column 2 gives 37 + 14 = 51 and
// level 52. Leaving out 0 and 255 lets grey_picture use g - 1 and g + 1 as channel bytes without
// wrapping.
uint8_t level(uint32_t i, uint32_t j) { return uint8_t(1 + (i * W + j * 7) % 254); }

// Encodes the same levels in whichever colour type is asked for, so that the types can be compared
// with one expected raster.
picture grey_picture(int type, int depth = 8) {
  picture p;
  p.width = W;
  p.height = H;
  p.type = type;
  p.depth = depth;
  for (uint32_t i = 0; i < H; ++i) {
    std::vector<uint8_t> r;
    for (uint32_t j = 0; j < W; ++j) {
      // The alpha changes from pixel to pixel, wrapping at 256, so a reader that let it influence
      // the grey would not match the expected levels.
      uint8_t g = level(i, j), alpha = uint8_t(j * 31 + i);
      switch (type) {
        case PNG_COLOR_TYPE_GRAY:
          if (depth == 16) {
            r.push_back(g);  // g * 257
            r.push_back(g);
          } else {
            r.push_back(g);
          }
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: r.insert(r.end(), {g, alpha}); break;
        case PNG_COLOR_TYPE_RGB:  // channels differ, their mean is g
          r.insert(r.end(), {uint8_t(g - 1), g, uint8_t(g + 1)});
          break;
        // The three colours come in another order than for plain RGB; the mean is g either way.
        case PNG_COLOR_TYPE_RGB_ALPHA: r.insert(r.end(), {uint8_t(g + 1), uint8_t(g - 1), g, alpha}); break;
        case PNG_COLOR_TYPE_PALETTE:  // entry k is level 255 - k, spelled with differing channels
          // Level 52 is stored as index 203, and palette entry 203 spells level 255 - 203 = 52 as
          // (53, 52, 51). A reader that took the index for the level would get 203.
          r.push_back(uint8_t(255 - g));
          break;
      }
    }
    p.rows.push_back(r);
  }
  if (type == PNG_COLOR_TYPE_PALETTE)
    for (int k = 0; k < 256; ++k) {
      int g = 255 - k;
      // At 0 and 255 a channel one lower or one higher would not fit a byte, so those entries use
      // equal channels.
      p.palette.push_back(g == 0 || g == 255 ? png_color{png_byte(g), png_byte(g), png_byte(g)}
                                             : png_color{png_byte(g + 1), png_byte(g), png_byte(g - 1)});
    }
  return p;
}

// GoogleTest builds a new fixture object for each test, so dir is requested anew each time.
// WriterRefusesBeforeCreatingTheFile counts the entries of dir and relies on finding nothing but
// its own file there.
struct PngTest : ::testing::Test {
  std::string dir = scratch();
  std::string file(const std::string &base) { return dir + "/" + base; }
};

// Reads and hands back the printed text; tests that need just the record ignore it.
std::string read_report(kel_vars *v, const std::string &name) {
  return capture([&] { kel_read_png(v, name.c_str()); });
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(PngTest, EveryAcceptedTypeGivesTheSamePicture) {
  struct kind {
    const char *what;
    int type, depth;
    bool interlaced;
  } kinds[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey interlaced", PNG_COLOR_TYPE_GRAY, 8, true},
      {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"colour", PNG_COLOR_TYPE_RGB, 8, false},
      {"colour interlaced", PNG_COLOR_TYPE_RGB, 8, true},
      {"colour alpha", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},
  };
  std::vector<std::vector<uint32_t>> expected(H, std::vector<uint32_t>(W));
  for (uint32_t i = 0; i < H; ++i)
    for (uint32_t j = 0; j < W; ++j) expected[i][j] = level(i, j);
  for (const kind &k : kinds) {
    SCOPED_TRACE(k.what);
    picture p = grey_picture(k.type, k.depth);
    p.interlaced = k.interlaced;
    std::string name = file("kind.png");
    write_png(name, p);
    kel_vars v = init_vars();
    read_report(&v, name);
    // Stops the test on a wrong size, since the loops below index the rows by W and H.
    ASSERT_EQ(v.nx, W);
    ASSERT_EQ(v.ny, H);
    // The depth reported is that of the file: 8 for colour and palette images too, although each
    // pixel ends up as one grey sample.
    EXPECT_EQ(v.bit_depth, uint32_t(k.depth));
    auto got = raster(v);
    // A 16-bit fixture repeats the byte g, which reads as g x 256 + g = g x 257. Dividing by 257
    // brings it back to the shared levels once the remainder has been checked.
    if (k.depth == 16)
      for (auto &r : got)
        for (auto &x : r) {
          EXPECT_EQ(x % 257, 0u);
          x /= 257;
        }
    EXPECT_EQ(got, expected);
    // The raw rows are kept as the file stores them.
    for (uint32_t i = 0; i < H; ++i)
      EXPECT_EQ(std::vector<uint8_t>(v.png_rows[i], v.png_rows[i] + p.rows[i].size()), p.rows[i]);
  }
}

// The mean of the channels is cut off, not rounded: (10 + 20 + 31) / 3 = 20.33 gives 20, and (255
// + 255 + 254) / 3 = 254.67 gives 254.
TEST_F(PngTest, SamplesAndMeans) {
  std::string name = file("means.png");
  picture rgb;
  rgb.width = 3;
  rgb.height = 1;
  rgb.type = PNG_COLOR_TYPE_RGB;
  rgb.rows = {{10, 20, 31, 255, 255, 254, 255, 255, 255}};
  write_png(name, rgb);
  kel_vars v = init_vars();
  read_report(&v, name);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>{{20, 254, 255}}));

  picture ga;
  ga.width = 2;
  ga.height = 1;
  ga.type = PNG_COLOR_TYPE_GRAY_ALPHA;
  ga.rows = {{200, 0, 17, 255}};  // alpha 0 and 255 leave the grey as it is
  write_png(name, ga);
  read_report(&v, name);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>{{200, 17}}));

  picture g16;
  g16.width = 3;
  g16.height = 1;
  g16.depth = 16;
  // High byte first: 0x01, 0x02 is 256 + 2 = 258. Swapped bytes would give 513.
  g16.rows = {{0x01, 0x02, 0xff, 0xff, 0x00, 0x00}};
  write_png(name, g16);
  read_report(&v, name);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>{{258, 65535, 0}}));
}

TEST_F(PngTest, OneBitPaletteUnpacksLeftmostPixelFromTheTopBit) {
  picture p;
  p.width = 12;
  p.height = 2;
  p.depth = 1;
  p.type = PNG_COLOR_TYPE_PALETTE;
  p.palette = {{0, 0, 0}, {255, 255, 255}};
  // Twelve columns need two bytes a row, and the low four bits of the second byte are padding. The
  // bit 0x40 of the second byte is column 8 + 1 = 9.
  p.rows = {{0x80, 0x40}, {0x01, 0xf0}};  // row 0: columns 0 and 9; row 1: columns 7 to 11
  std::string name = file("bits.png");
  write_png(name, p);
  kel_vars v = init_vars();
  read_report(&v, name);
  // The depth stays 1 as in the file, while the samples hold the palette's levels, 0 and 255, and
  // not the bits.
  EXPECT_EQ(v.bit_depth, 1u);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>{{255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0},
                                                           {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255}}));
}

// Entry 0 has the mean (30 + 60 + 90) / 3 = 60. Indexes 2 and 255 lie past the two entries and
// must give 0, not a read beyond the palette.
TEST_F(PngTest, PaletteIndexBeyondThePaletteGivesZero) {
  picture p;
  p.width = 4;
  p.height = 1;
  p.type = PNG_COLOR_TYPE_PALETTE;
  p.palette = {{30, 60, 90}, {255, 255, 255}};
  p.rows = {{0, 1, 2, 255}};
  std::string name = file("index.png");
  write_png(name, p);
  kel_vars v = init_vars();
  read_report(&v, name);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>{{60, 255, 0, 0}}));
}

// Goes through depths that PNG allows for these types but the reader does not take, such as grey
// below 8 bits and colour at 16.
TEST_F(PngTest, RefusedTypes) {
  struct {
    int depth, type;
  } refused[] = {{1, PNG_COLOR_TYPE_GRAY},    {2, PNG_COLOR_TYPE_GRAY},      {4, PNG_COLOR_TYPE_GRAY},
                 {2, PNG_COLOR_TYPE_PALETTE}, {4, PNG_COLOR_TYPE_PALETTE},   {16, PNG_COLOR_TYPE_GRAY_ALPHA},
                 {16, PNG_COLOR_TYPE_RGB},    {16, PNG_COLOR_TYPE_RGB_ALPHA}};
  for (auto r : refused) {
    SCOPED_TRACE("depth " + std::to_string(r.depth) + ", colour type " + std::to_string(r.type));
    picture p;
    p.width = 5;
    p.height = 2;
    p.depth = r.depth;
    p.type = r.type;
    int channels = r.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : r.type == PNG_COLOR_TYPE_RGB ? 3 : r.type == 6 ? 4 : 1;
    // Rows are padded to whole bytes: five grey pixels of 2 bits are 10 bits, so (10 + 7) / 8 = 2
    // bytes.
    size_t bytes = (size_t(p.width) * channels * r.depth + 7) / 8;
    p.rows.assign(2, std::vector<uint8_t>(bytes, 0));
    // PNG requires a palette for this type, so the fixture needs one to be a valid file; the
    // reader's refusal is then for the depth.
    if (r.type == PNG_COLOR_TYPE_PALETTE) p.palette = {{0, 0, 0}, {9, 9, 9}};
    std::string name = file("refused.png");
    write_png(name, p);
    kel_vars v = init_vars();
    v.nx = 77;
    EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }), "kel: oops -- image type not supported\n");
    EXPECT_EQ(v.nx, 77u);  // a refused read leaves the record as it was
    EXPECT_EQ(v.array, nullptr);
    // Decided from the header: a file cut after the start of its image data is refused for its
    // type alone, not for the rows it lacks.
    std::string whole = read_file(name);
    // Keeps the four letters of IDAT and two bytes of its data, so the header is whole and the
    // rows are missing.
    write_file(name, whole.substr(0, whole.find("IDAT") + 6));
    EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }), "kel: oops -- image type not supported\n");
  }
}

// dx and dy are the extent of the whole image and not of a pixel: 64 pixels at 500 per metre are
// 128 mm, and 48 are 96 mm.
TEST_F(PngTest, Report) {
  picture p;
  p.width = 64;
  p.height = 48;
  p.rows.assign(48, std::vector<uint8_t>(64, 9));
  std::string name = file("report.png");
  write_png(name, p);
  kel_vars v = init_vars();
  EXPECT_EQ(read_report(&v, name), "read " + name +
                                       "\n"
                                       "   bit depth: 8\n"
                                       "   x pixels: 64, y pixels: 48\n"
                                       "   x pixels/m: 500, y pixels/m: 500\n"
                                       "   dx: 128.000000 mm, dy: 96.000000 mm\n");
}

// The extent in mm is 1000 x pixels / resolution, taken per axis: 60 pixels at 300 per metre are
// 200 mm, and 2 rows at 250 are 8 mm. With no pHYs chunk the assumed 1000 per inch is used as
// 39370 per metre.
TEST_F(PngTest, ResolutionFromPhys) {
  struct {
    const char *what;
    bool phys;
    png_uint_32 res_x, res_y;
    int unit;
    uint32_t width;
    const char *notice;
    double dx, dy;
  } cases[] = {
      {"500 per metre", true, 500, 500, PNG_RESOLUTION_METER, 50, "", 100.0, 4.0},
      {"300 per metre", true, 300, 250, PNG_RESOLUTION_METER, 60, "", 200.0, 8.0},
      {"unit unknown", true, 100, 100, PNG_RESOLUTION_UNKNOWN, 50, "kel: don't recognize PNG units, assuming meters\n",
       500.0, 20.0},
      {"no pHYs", false, 0, 0, 0, 50, "kel: no PNG resolution, assuming 1000 pixels per inch\n", 1000.0 * 50 / 39370,
       1000.0 * 2 / 39370},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    picture p;
    p.width = c.width;
    p.height = 2;
    p.phys = c.phys;
    p.res_x = c.res_x;
    p.res_y = c.res_y;
    p.unit = c.unit;
    p.rows.assign(2, std::vector<uint8_t>(c.width, 1));
    std::string name = file("phys.png");
    write_png(name, p);
    kel_vars v = init_vars();
    std::string out = read_report(&v, name);
    EXPECT_EQ(out.substr(0, strlen(c.notice)), c.notice);
    // Directly after the notice the report must begin. For cases with an empty notice this proves
    // that nothing was printed ahead of it.
    EXPECT_EQ(out.substr(strlen(c.notice), 5), "read ");
    EXPECT_EQ(v.dx, c.dx);
    EXPECT_EQ(v.dy, c.dy);
  }
  picture none;
  none.width = 3;
  none.height = 1;
  none.phys = false;
  none.rows = {{1, 2, 3}};
  std::string name = file("none.png");
  write_png(name, none);
  kel_vars v = init_vars();
  EXPECT_NE(read_report(&v, name).find("   x pixels/m: 39370, y pixels/m: 39370\n"), std::string::npos);
}

// The extent is computed by dividing by the resolution, so a zero on either axis has to be
// refused.
TEST_F(PngTest, ZeroResolutionIsRefused) {
  for (auto res : {std::pair<png_uint_32, png_uint_32>{0, 500}, {500, 0}}) {
    picture p;
    p.width = 3;
    p.height = 1;
    p.res_x = res.first;
    p.res_y = res.second;
    p.rows = {{1, 2, 3}};
    std::string name = file("zero.png");
    write_png(name, p);
    kel_vars v = init_vars();
    EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }),
              "kel: oops -- " + name + " has a resolution of 0 pixels per unit\n");
  }
}

TEST_F(PngTest, SecondReadReplacesEveryField) {
  std::string big = file("big.png"), small = file("small.png");
  picture a = grey_picture(PNG_COLOR_TYPE_RGB);
  write_png(big, a);
  picture b;
  b.width = 2;
  b.height = 3;
  b.depth = 16;
  b.res_x = 1000;
  b.res_y = 2000;
  // Each row is two 16-bit samples, 0x0007 = 7 and 0x0100 = 256. A width of 2 at 1000 per metre is
  // 2 mm, and a height of 3 at 2000 is 1.5 mm.
  b.rows.assign(3, {0, 7, 1, 0});
  write_png(small, b);
  kel_vars v = init_vars();
  // Values a PNG does not carry. The read must reset them, or an image would inherit the depth and
  // origin of whatever the record held before.
  v.nz = 5;
  v.dz = 1.5;
  v.xmin = v.ymin = v.zmin = -2.0;
  read_report(&v, big);
  EXPECT_EQ(v.nz, 1u);
  EXPECT_EQ(v.dz, 0.0);
  EXPECT_EQ(v.xmin, 0.0);
  EXPECT_EQ(v.ymin, 0.0);
  EXPECT_EQ(v.zmin, 0.0);
  // Kept to check below that the second read allocates a new raster and neither frees nor
  // overwrites this one, as callers may still hold the pointer.
  uint32_t **old_array = v.array;
  uint32_t old_first = v.array[0][0];
  v.nz = 3;
  v.xmin = 4.0;
  read_report(&v, small);
  EXPECT_EQ(v.nx, 2u);
  EXPECT_EQ(v.ny, 3u);
  EXPECT_EQ(v.bit_depth, 16u);
  EXPECT_EQ(v.nz, 1u);
  EXPECT_EQ(v.xmin, 0.0);
  EXPECT_EQ(v.dx, 2.0);
  EXPECT_EQ(v.dy, 1.5);
  EXPECT_EQ(raster(v), (std::vector<std::vector<uint32_t>>(3, {7, 256})));
  EXPECT_EQ(old_array[0][0], old_first);  // the replaced raster stays valid
}

TEST_F(PngTest, MissingFile) {
  kel_vars v = init_vars();
  std::string name = file("absent.png");
  EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }), "kel: oops -- can't open " + name + "\n");
}

// ---------------------------------------------------------------------------------------------
// Malformed files: one line each, and the record untouched.

uint32_t crc(const std::string &bytes) {
  // The CRC-32 used by PNG, one bit at a time: start with all ones, fold in each byte, and
  // complement at the end. It runs over a chunk's type and data but not its length, so callers
  // pass a string beginning with the type.
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// PNG stores its integers high byte first. The string is built from a list of four characters, so
// zero bytes are kept instead of ending it.
std::string be32(uint32_t u) { return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)}; }

TEST_F(PngTest, MalformedFiles) {
  picture p = grey_picture(PNG_COLOR_TYPE_GRAY);
  std::string good = file("good.png");
  write_png(good, p);
  std::string bytes = read_file(good);
  size_t idat = bytes.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string bad_crc = bytes;
  // The signature takes 8 bytes, the length 4, the type 4 and the IHDR data 13, which puts the
  // first CRC byte at offset 29.
  bad_crc[29] ^= 0x01;  // the CRC of IHDR
  std::string bad_data = bytes;
  // The data starts 4 bytes after the type and opens with a two-byte zlib header, so offset 6 is
  // the first byte of the compressed stream itself.
  bad_data[idat + 6] ^= 0x10;
  // The five last bytes are depth 8, grey, and the compression, filter and interlace methods.
  std::string wide = "IHDR" + be32(0x7fffffff) + be32(1) + std::string{8, 0, 0, 0, 0};
  // Puts the new IHDR between the signature and the IDAT chunk, whose length field begins 4 bytes
  // before its name. The CRC is computed afresh, so that the width is refused and not the
  // checksum.
  std::string too_wide = bytes.substr(0, 8) + be32(13) + wide + be32(crc(wide)) + bytes.substr(idat - 4);
  std::string bad_sig = bytes;
  bad_sig[1] = 'Q';
  // The message is libpng's own text, which the reader puts after the file name. In the case
  // without image data the last 12 bytes are the IEND chunk: length, type and CRC.
  struct {
    const char *what, *message;
    std::string bytes, before;
  } cases[] = {
      {"empty", "Read Error", "", ""},
      {"truncated in the signature", "Read Error", bytes.substr(0, 5), ""},
      {"truncated in the header", "Read Error", bytes.substr(0, 20), ""},
      {"truncated in the image data", "Read Error", bytes.substr(0, idat + 20), ""},
      {"without image data", "IEND: out of place", bytes.substr(0, idat - 4) + bytes.substr(bytes.size() - 12), ""},
      {"bad CRC", "IHDR: CRC error", bad_crc, ""},
      {"corrupt image data", "IDAT: invalid literal/lengths set", bad_data, ""},
      {"wrong signature", "Not a PNG file", bad_sig, ""},
      {"text file", "Not a PNG file", "P5 3 3 255\n", ""},
      {"beyond the width limit", "Invalid IHDR data", too_wide, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = file("bad.png");
    write_file(name, c.bytes);
    kel_vars v = init_vars();
    v.nx = 3;
    EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }),
              c.before + "kel: oops -- PNG error in " + name + ": " + c.message + "\n");
    EXPECT_EQ(v.nx, 3u);
    // The failed read must not leave its libpng handle in the record.
    EXPECT_EQ(v.png_ptr, nullptr);
  }
}

// A small file whose header declares a huge image is weighed from its header, before a row is
// decoded: the row buffers (raw rows and their pointers) and the raster (32 bits a sample).
TEST_F(PngTest, ImageBeyondTheMemoryLimitRefusedFromTheHeader) {
  // The lambda writes the fixture and returns its name, so the bytes can be taken in one
  // expression.
  std::string bytes = read_file([&] {
    std::string name = file("small.png");
    write_png(name, grey_picture(PNG_COLOR_TYPE_GRAY));
    return name;
  }());
  size_t idat = bytes.find("IDAT");
  // Builds a file with a valid header of the wanted size and type in front of the image data of
  // the small picture. Everything between IHDR and IDAT is dropped, pHYs included, which is why
  // the expected output starts with the notice about the resolution.
  auto declaring = [&](uint32_t width, uint32_t height, char type) {
    std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{8, type, 0, 0, 0};
    return bytes.substr(0, 8) + be32(13) + ihdr + be32(crc(ihdr)) + bytes.substr(idat - 4);
  };
  struct {
    uint32_t width, height;
    char type;
    const char *message;
  } cases[] = {
      // 30000 x (8 + 30000) + 30000 x 8 + 9 x 10^8 x 4 bytes
      {30000, 30000, 0, "an image of 30000 x 30000 pixels needs 4292 MiB, more than the memory limit of 100 MiB"},
      {1000000, 1000000, 6,
       "an image of 1000000 x 1000000 pixels needs 7629410 MiB, more than the memory limit of 100 MiB"},
  };
  kel_memory_limit(double(100u << 20));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::string name = file("declared.png");
    write_file(name, declaring(c.width, c.height, c.type));
    kel_vars v = init_vars();
    v.nx = 3;
    EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }),
              "kel: no PNG resolution, assuming 1000 pixels per inch\nkel: oops -- " + name + ": " + c.message + "\n");
    EXPECT_EQ(v.nx, 3u);
    EXPECT_EQ(v.png_ptr, nullptr);
  }
  // Within the limit the same header goes on to decode, and the missing data is what fails.
  std::string name = file("declared.png");
  // This size needs about 43 MiB and passes the limit. The data holds 9 short rows where 3000 are
  // declared, so decoding runs out of it.
  write_file(name, declaring(3000, 3000, 0));
  kel_vars v = init_vars();
  EXPECT_EQ(fails([&] { kel_read_png(&v, name.c_str()); }),
            "kel: no PNG resolution, assuming 1000 pixels per inch\nkel: oops -- PNG error in " + name +
                ": Not enough image data\n");
  // The limit belongs to the process and not to a record, so it is lifted again for the tests that
  // follow.
  kel_memory_limit(0);
}

// A one-bit palette image holds its palette's 8-bit levels: every operation that needs full scale
// takes 255, so the picture behaves as it does stored as 8-bit grey (dark grey on black: a
// threshold of 0.9 finds nothing, 0.2 finds the grey).
TEST_F(PngTest, OneBitPaletteHasTheFullScaleOfItsLevels) {
  picture bits;
  bits.width = 16;
  bits.height = 16;
  bits.depth = 1;
  bits.type = PNG_COLOR_TYPE_PALETTE;
  bits.palette = {{0, 0, 0}, {60, 60, 60}};
  picture grey;
  grey.width = grey.height = 16;
  for (uint32_t i = 0; i < 16; ++i) {
    // Bit 15 is column 0, so 0x0ff0 sets columns 4 to 11; together with rows 4 to 11 that is the
    // square.
    uint16_t row = uint16_t(i >= 4 && i < 12 ? 0x0ff0 : 0);  // an 8 x 8 grey square
    // The high byte holds the left eight columns, as PNG puts the leftmost pixel in the top bit.
    bits.rows.push_back({uint8_t(row >> 8), uint8_t(row)});
    std::vector<uint8_t> g(16);
    // Takes column j from bit 15 - j, so both fixtures are drawn from the same row and cannot
    // drift apart.
    for (int j = 0; j < 16; ++j) g[j] = row >> (15 - j) & 1 ? 60 : 0;
    grey.rows.push_back(g);
  }
  std::string one = file("one-bit.png"), eight = file("eight-bit.png");
  write_png(one, bits);
  write_png(eight, grey);
  // The result of op on each encoding.
  auto both = [&](const std::function<std::string(kel_vars *)> &op) {
    std::vector<std::string> out;
    for (const std::string &name : {one, eight}) {
      kel_vars v = init_vars();
      read_report(&v, name);
      out.push_back(op(&v));
    }
    EXPECT_EQ(out[0], out[1]);
    return out[1];
  };
  auto samples = [](const kel_vars *v) {
    std::string s;
    for (uint32_t i = 0; i < v->ny; ++i)
      for (uint32_t j = 0; j < v->nx; ++j) s += std::to_string(v->array[i][j]) + " ";
    return s;
  };
  // What samples gives for an all-black raster: 256 times "0 ", made from blanks with a zero at
  // each even position.
  std::string none(16 * 16 * 2, ' ');
  for (size_t k = 0; k < none.size(); k += 2) none[k] = '0';
  EXPECT_EQ(both([&](kel_vars *v) {
              // With 255 as full scale the limit is 229.5, above the grey of 60. The 0.2 below
              // gives 51, which the grey exceeds.
              kel_threshold(v, 0.9f);
              return samples(v);
            }),
            none);
  EXPECT_NE(both([&](kel_vars *v) {
              kel_threshold(v, 0.2f);
              return samples(v);
            }),
            none);
  // No fixed outcome is expected here; the check is the comparison inside both.
  both([&](kel_vars *v) {
    kel_rescale(v, 0.25f, 0.75f);
    return samples(v);
  });
  both([&](kel_vars *v) {
    kel_shade_line(v, 0, 0, 15, 0);
    // The line is drawn at full scale, so the value shows directly which scale was used: 255 and
    // not the 1 that a depth of one bit would suggest.
    EXPECT_EQ(v->array[0][0], 255u);
    return samples(v);
  });
  both([&](kel_vars *v) {
    // The halftone leaves its result in the record's path, so the path's values are compared and
    // not the samples.
    kel_halftone(v, 0.5f, 5, 4, 1, 0, 0);
    return testing::PrintToString(values_of(*v));
  });
}

// Large rasters are heap blocks in a sanitizer build, so an overrun of one is caught.
TEST_F(PngTest, OverrunOfALargeRasterIsSeenBySanitizer) {
  if (!kel::sanitized) GTEST_SKIP() << "only an AddressSanitizer build checks accesses";
  picture p;
  p.width = p.height = 300;  // 360000 bytes of samples, more than the store maps directly
  p.rows.assign(300, std::vector<uint8_t>(300, 7));
  std::string name = file("large.png");
  write_png(name, p);
  kel_vars v = init_vars();
  read_report(&v, name);
  // The statement runs in a child process, so its abort does not end the test run. The rows lie
  // end to end, so one past the last sample of the last row is outside the block, and volatile
  // keeps the compiler from dropping the store.
  EXPECT_DEATH(
      {
        volatile uint32_t *past = v.array[299] + 300;
        *past = 1;
      },
      "heap-buffer-overflow");
}

// ---------------------------------------------------------------------------------------------
// Writing

kel_vars raster_of(uint32_t nx, uint32_t ny, uint32_t depth, double dx, double dy) {
  // Sets the header fields and leaves the raster to the caller: fill, or kel::rows directly, has
  // to follow before writing.
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = depth;
  v.dx = dx;
  v.dy = dy;
  return v;
}

// The raster's rows come from the record's store, released with it.
void fill(kel_vars *v, const std::vector<std::vector<uint32_t>> &values) {
  // The sizes come from the record, so nx and ny must be set first, and values must hold at least
  // ny rows of nx samples.
  v->array = kel::rows<uint32_t>(v, v->nx, v->ny);
  for (uint32_t i = 0; i < v->ny; ++i)
    for (uint32_t j = 0; j < v->nx; ++j) v->array[i][j] = values[i][j];
}

std::string write_report(kel_vars *v, const std::string &name) {
  return capture([&] { kel_write_png_K(v, name.c_str()); });
}

TEST_F(PngTest, WriteReportAndHeader) {
  kel_vars v = raster_of(10, 5, 8, 25.4, 12.7);
  fill(&v, std::vector<std::vector<uint32_t>>(5, std::vector<uint32_t>(10, 3)));
  std::string name = file("w.png");
  EXPECT_EQ(write_report(&v, name), "write " + name +
                                        "\n"
                                        "   x pixels: 10, y pixels: 5\n"
                                        "   x pixels/m: 393, y pixels/m: 393\n"
                                        "   dx: 25.400000 mm, dy: 12.700000 mm\n");
  picture p = decode(name);
  EXPECT_EQ(p.width, 10u);
  EXPECT_EQ(p.height, 5u);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.type, PNG_COLOR_TYPE_GRAY);
  EXPECT_FALSE(p.interlaced);
  EXPECT_TRUE(p.phys);
  EXPECT_EQ(p.res_x, 393u);
  EXPECT_EQ(p.res_y, 393u);
  EXPECT_EQ(p.unit, PNG_RESOLUTION_METER);
  // IEND follows the image data directly.
  std::string bytes = read_file(name);
  // The length is passed explicitly because the chunk begins with zero bytes, which would end a
  // plain C string at once.
  EXPECT_EQ(bytes.substr(bytes.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  // PNG wants pHYs ahead of the image data, so the writer has to set it before the rows.
  EXPECT_EQ(bytes.find("IDAT") > bytes.find("pHYs"), true);
}

// A sample is cut to its low bits and not clamped: at 8 bits 300 becomes 300 - 256 = 44 and 256
// becomes 0; at 16 bits 65536 + 258 becomes 258, stored as the bytes 1 and 2.
TEST_F(PngTest, SamplesWrapAround) {
  std::string name = file("wrap.png");
  kel_vars v8 = raster_of(4, 1, 8, 1.0, 1.0);
  fill(&v8, {{300, 256, 255, 7}});
  write_report(&v8, name);
  EXPECT_EQ(decode(name).rows, (std::vector<std::vector<uint8_t>>{{44, 0, 255, 7}}));

  kel_vars v16 = raster_of(3, 1, 16, 1.0, 1.0);
  fill(&v16, {{65536 + 258, 258, 65535}});
  write_report(&v16, name);
  EXPECT_EQ(decode(name).rows, (std::vector<std::vector<uint8_t>>{{1, 2, 1, 2, 0xff, 0xff}}));
  kel_vars back = init_vars();
  read_report(&back, name);
  EXPECT_EQ(raster(back), (std::vector<std::vector<uint32_t>>{{258, 258, 65535}}));
}

TEST_F(PngTest, RoundTripKeepsEverySample) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    picture p;
    p.width = 59;
    p.height = 13;
    p.depth = depth;
    p.res_x = 101;
    p.res_y = 2000;
    for (uint32_t i = 0; i < p.height; ++i) {
      std::vector<uint8_t> r;
      // Fills raw bytes and not samples, so a row at depth 16 is twice as long and its two bytes
      // differ, which would expose a swap on the way in or out.
      for (uint32_t j = 0; j < p.width * (depth / 8); ++j) r.push_back(uint8_t(i * 131 + j * 17));
      p.rows.push_back(r);
    }
    std::string in = file("in.png"), out = file("out.png");
    write_png(in, p);
    kel_vars v = init_vars();
    read_report(&v, in);
    std::string report = write_report(&v, out);
    // 59 pixels at 101 per metre is 584.158... mm, which gives back 100.99999... and so 100.
    EXPECT_NE(report.find("   x pixels/m: 100, y pixels/m: 2000\n"), std::string::npos) << report;
    // Decoded with libpng directly and not with the reader under test, so an error made the same
    // way in reading and writing cannot cancel out.
    picture q = decode(out);
    EXPECT_EQ(q.rows, p.rows);
    EXPECT_EQ(q.res_x, 100u);
    EXPECT_EQ(q.depth, depth);
  }
}

// Each check has to come before the file is touched, so the old content survives. The resolution
// must be a whole number that PNG can hold: 3 pixels over 4000 mm are 0.75 per metre, which cuts
// to 0, and 3 pixels over 1e-9 mm are 3 x 10^12 per metre, beyond its 31 bits.
TEST_F(PngTest, WriterRefusesBeforeCreatingTheFile) {
  struct {
    const char *what;
    uint32_t nx, ny, depth;
    double dx, dy;
    std::string message;
  } cases[] = {
      {"bit depth 4", 3, 2, 4, 1.0, 1.0, "kel: oops -- don't recognize bit depth 4\n"},
      {"bit depth 1", 3, 2, 1, 1.0, 1.0, "kel: oops -- don't recognize bit depth 1\n"},
      {"bit depth 12", 3, 2, 12, 1.0, 1.0, "kel: oops -- don't recognize bit depth 12\n"},
      {"bit depth 0", 3, 2, 0, 1.0, 1.0, "kel: oops -- don't recognize bit depth 0\n"},
      {"no columns", 0, 2, 8, 1.0, 1.0, "kel: oops -- can't write @: an image of 0 x 2 pixels\n"},
      {"no rows", 3, 0, 16, 1.0, 1.0, "kel: oops -- can't write @: an image of 3 x 0 pixels\n"},
      {"dx 0", 3, 2, 8, 0.0, 1.0,
       "kel: oops -- can't write @: dx 0.000000 mm, dy 1.000000 mm give no PNG resolution\n"},
      {"dy negative", 3, 2, 8, 1.0, -2.0,
       "kel: oops -- can't write @: dx 1.000000 mm, dy -2.000000 mm give no PNG resolution\n"},
      {"dx not a number", 3, 2, 8, NAN, 1.0,
       "kel: oops -- can't write @: dx nan mm, dy 1.000000 mm give no PNG resolution\n"},
      {"under one pixel per metre", 3, 2, 8, 4000.0, 1.0,
       "kel: oops -- can't write @: dx 4000.000000 mm, dy 1.000000 mm give no PNG resolution\n"},
      {"resolution beyond PNG", 3, 2, 8, 1e-9, 1.0,
       "kel: oops -- can't write @: dx 0.000000 mm, dy 1.000000 mm give no PNG resolution\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = file("refused.png");
    write_file(name, "old");
    kel_vars v = raster_of(c.nx, c.ny, c.depth, c.dx, c.dy);
    fill(&v, std::vector<std::vector<uint32_t>>(c.ny, std::vector<uint32_t>(c.nx, 1)));
    std::string expected = c.message;
    // The @ in a message stands for the file name, which is not known until the test has its
    // folder. Messages about the bit depth carry no name and are left as they are.
    size_t at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, name);
    EXPECT_EQ(fails([&] { kel_write_png_K(&v, name.c_str()); }), expected);
    EXPECT_EQ(read_file(name), "old");
    EXPECT_EQ(list_dir(dir).size(), 1u);  // no temporary file left beside it
    // A refused write must not leave a libpng handle in the record either.
    EXPECT_EQ(v.png_ptr, nullptr);
  }
}

TEST_F(PngTest, WriteFailures) {
  kel_vars v = raster_of(3, 2, 8, 1.0, 1.0);
  fill(&v, {{1, 2, 3}, {4, 5, 6}});
  // The parent folder does not exist, so opening fails and the error names the file that was asked
  // for.
  std::string name = file("no/such/folder.png");
  EXPECT_EQ(fails([&] { kel_write_png_K(&v, name.c_str()); }), "kel: oops -- can't open " + name + "\n");

  // A full disk, whether it shows when the buffer is flushed at the end or while libpng is
  // still writing (noise does not compress, so the larger image overflows the buffer).
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(fails([&] { kel_write_png_K(&v, "/dev/full"); }),
            "kel: oops -- can't write /dev/full: No space left on device\n");
  kel_vars noise = raster_of(1500, 1000, 8, 1.0, 1.0);
  noise.array = kel::rows<uint32_t>(&noise, 1500, 1000);
  // A fixed start value makes the noise the same in each run. The multiplication wraps at 32 bits,
  // and the top byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t x = 1;
  for (uint32_t i = 0; i < 1000; ++i)
    for (uint32_t j = 0; j < 1500; ++j) noise.array[i][j] = (x = x * 1664525u + 1013904223u) >> 24;
  EXPECT_EQ(fails([&] { kel_write_png_K(&noise, "/dev/full"); }),
            "kel: oops -- can't write /dev/full: No space left on device\n");
}

TEST_F(PngTest, WriteAfterReadReplacesHandlesAndBuffers) {
  picture p = grey_picture(PNG_COLOR_TYPE_RGB_ALPHA);
  std::string in = file("in.png"), out = file("out.png");
  write_png(in, p);
  kel_vars v = init_vars();
  read_report(&v, in);
  png_struct_def *read_handle = v.png_ptr;
  uint8_t **read_rows = v.png_rows;
  // A copy of the first raw row, four bytes a pixel, to compare with after the write has put other
  // buffers in the record.
  std::vector<uint8_t> first(read_rows[0], read_rows[0] + 4 * W);
  write_report(&v, out);
  // The write installs its own handle and rows in the record. The earlier ones are not freed at
  // that point, so pointers taken before the write can still be read.
  EXPECT_NE(v.png_ptr, read_handle);
  EXPECT_NE(v.png_rows, read_rows);
  EXPECT_EQ(std::vector<uint8_t>(read_rows[0], read_rows[0] + 4 * W), first);  // still valid
  // After a write png_rows holds the rows as they went into the file, one grey byte per pixel
  // here, and no longer the RGBA rows of the read.
  EXPECT_EQ(std::vector<uint8_t>(v.png_rows[0], v.png_rows[0] + W), decode(out).rows[0]);
  read_report(&v, out);  // and a read after the write; everything goes with the record
  EXPECT_EQ(v.bit_depth, 8u);
}

}  // namespace
