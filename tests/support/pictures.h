// PNG fixtures of every colour type and bit depth, written with libpng from sample values, and
// one grey picture stored in any of those forms.
#ifndef TESTS_SUPPORT_PICTURES_H
#define TESTS_SUPPORT_PICTURES_H

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

struct png_fixture {
  int type = PNG_COLOR_TYPE_GRAY, depth = 8;
  bool interlaced = false;
  bool phys = true;
  png_uint_32 res = 39370;  // pixels per unit, both ways
  int unit = PNG_RESOLUTION_METER;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;  // tRNS of a palette image
  bool key = false;                     // tRNS of a grey or colour image: the colour that is transparent
  png_color_16 key_colour{};
  std::vector<std::vector<uint32_t>> samples;  // rows of width x channels sample values
};

inline int channels_of(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Writes the fixture; false when libpng refuses it.
inline bool write_fixture(const std::string &name, const png_fixture &p) {
  const int channels = channels_of(p.type);
  const uint32_t height = uint32_t(p.samples.size()), width = uint32_t(p.samples[0].size() / channels);
  // Rows packed as PNG stores them: big-endian 16-bit samples, narrower ones leftmost in the high bits.
  std::vector<std::vector<png_byte>> bytes;
  for (const std::vector<uint32_t> &row : p.samples) {
    bytes.emplace_back((size_t(width) * channels * p.depth + 7) / 8);
    std::vector<png_byte> &out = bytes.back();
    for (size_t k = 0; k < row.size(); ++k) {
      if (p.depth == 16) {
        out[2 * k] = png_byte(row[k] >> 8);
        out[2 * k + 1] = png_byte(row[k]);
      } else if (p.depth == 8) {
        out[k] = png_byte(row[k]);
      } else {
        size_t bit = k * p.depth;
        out[bit / 8] |= png_byte(row[k] << (8 - p.depth - bit % 8));
      }
    }
  }
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  for (std::vector<png_byte> &r : bytes) rows.push_back(r.data());
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, p.depth, p.type, p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), int(p.palette.size()));
  if (!p.palette_alpha.empty()) png_set_tRNS(png, info, p.palette_alpha.data(), int(p.palette_alpha.size()), nullptr);
  if (p.key) png_set_tRNS(png, info, nullptr, 0, &p.key_colour);
  if (p.phys) png_set_pHYs(png, info, p.res, p.res, p.unit);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

// A grey picture of 8-bit levels stored as type and depth: grey levels scaled to the depth
// (each level must be a multiple of 255 / (2^depth - 1)), colour as equal red, green and blue,
// opaque alpha, a palette of the picture's distinct levels.
inline png_fixture encode(const std::vector<std::vector<uint32_t>> &levels, int type, int depth) {
  png_fixture p;
  p.type = type;
  p.depth = depth;
  std::vector<uint32_t> distinct;
  for (const auto &row : levels) distinct.insert(distinct.end(), row.begin(), row.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (type == PNG_COLOR_TYPE_PALETTE)
    for (uint32_t l : distinct) p.palette.push_back({png_byte(l), png_byte(l), png_byte(l)});
  const uint32_t full = (1u << depth) - 1;
  for (const auto &row : levels) {
    p.samples.emplace_back();
    std::vector<uint32_t> &out = p.samples.back();
    for (uint32_t l : row) {
      if (type == PNG_COLOR_TYPE_PALETTE) {
        out.push_back(uint32_t(std::find(distinct.begin(), distinct.end(), l) - distinct.begin()));
        continue;
      }
      uint32_t s = l * full / 255;
      int colours = type & PNG_COLOR_MASK_COLOR ? 3 : 1;
      for (int c = 0; c < colours; ++c) out.push_back(s);
      if (type & PNG_COLOR_MASK_ALPHA) out.push_back(full);
    }
  }
  return p;
}

// A PNG as libpng reads it back, without transformations.
struct png_read_back {
  png_uint_32 width = 0, height = 0, res_x = 0, res_y = 0;
  int depth = 0, type = -1, unit = -1;
  std::vector<std::vector<png_byte>> rows;
};

inline bool read_back(const std::string &name, png_read_back *out) {
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->depth = png_get_bit_depth(png, info);
  out->type = png_get_color_type(png, info);
  png_get_pHYs(png, info, &out->res_x, &out->res_y, &out->unit);
  out->rows.assign(out->height, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto &r : out->rows) pointers.push_back(r.data());
  png_read_image(png, pointers.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return true;
}

}  // namespace testing_support

#endif
