// Writes the PNG seeds of fuzz/corpus/fuzz_png: one small image of every type libpng reads (grey
// at 1, 2, 4, 8 and 16 bits, palette at 1, 2, 4 and 8, grey and alpha, colour and colour and
// alpha at 8 and 16, with tRNS, interlaced), 7 x 5 pixels so that rows end inside a byte and
// every interlace pass is short. Usage: png_seeds FOLDER.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct seed {
  const char *name;
  int type, depth;
  bool interlaced, transparency, resolution;
};

const seed seeds[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false, true},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false, true},
    {"grey4_interlaced", PNG_COLOR_TYPE_GRAY, 4, true, false, true},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, false, true, true},
    {"grey16_interlaced_trns", PNG_COLOR_TYPE_GRAY, 16, true, true, false},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false, true},
    {"palette4_trns", PNG_COLOR_TYPE_PALETTE, 4, false, true, true},
    {"palette8_interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, false, true},
    {"palette1_interlaced_trns", PNG_COLOR_TYPE_PALETTE, 1, true, true, false},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, true},
    {"grey_alpha8_interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 8, true, false, true},
    {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, false, true, true},
    {"rgb16_interlaced", PNG_COLOR_TYPE_RGB, 16, true, false, true},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, false, true, false},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, true},
    {"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false, true},
};

constexpr int width = 7, height = 5;

// A sample of the picture: a copper blob over a gradient, at the full scale of the depth.
uint32_t sample(int x, int y, int channel, int depth) {
  const uint32_t full = (1u << depth) - 1;
  const bool copper = (x - 3) * (x - 3) + (y - 2) * (y - 2) <= 4;
  const uint32_t level = copper ? full : full * uint32_t(x + y + channel) / (width + height + 2);
  return level & full;
}

// libpng's own error handling ends the program on a fault: there is no jump buffer to return to.
bool write(const std::string &name, const seed &s) {
  FILE *f = fopen(name.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, s.depth, s.type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const bool palette = s.type == PNG_COLOR_TYPE_PALETTE;
  const int entries = palette ? 1 << s.depth : 0;
  if (palette) {
    std::vector<png_color> colours(static_cast<size_t>(entries));
    for (int k = 0; k < entries; ++k)
      colours[size_t(k)] = {png_byte(255 * k / (entries - 1)), png_byte(k * 37),
                            png_byte(255 - 255 * k / (entries - 1))};
    png_set_PLTE(png, info, colours.data(), entries);
  }
  if (s.transparency) {
    if (palette) {
      png_byte alpha[2] = {0, 128};
      png_set_tRNS(png, info, alpha, 2, nullptr);
    } else {
      png_color_16 key{};
      key.gray = png_uint_16(sample(0, 0, 0, s.depth));
      key.red = png_uint_16(sample(0, 0, 0, s.depth));
      key.green = png_uint_16(sample(0, 0, 1, s.depth));
      key.blue = png_uint_16(sample(0, 0, 2, s.depth));
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  }
  if (s.resolution) png_set_pHYs(png, info, 39370, 39370, PNG_RESOLUTION_METER);
  png_write_info(png, info);

  const int channels = png_get_channels(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(row_bytes, 0));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < height; ++y) {
    png_byte *r = rows[size_t(y)].data();
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint32_t value = palette ? sample(x, y, 0, s.depth) : sample(x, y, c, s.depth);
        const int at = (x * channels + c) * s.depth;  // bit position in the row
        if (s.depth == 16) {
          r[at / 8] = png_byte(value >> 8);
          r[at / 8 + 1] = png_byte(value);
        } else {
          r[at / 8] = png_byte(r[at / 8] | value << (8 - s.depth - at % 8));
        }
      }
    pointers.push_back(r);
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: png_seeds FOLDER\n");
    return 2;
  }
  for (const seed &s : seeds) {
    const std::string name = std::string(argv[1]) + "/" + s.name;
    if (!write(name, s)) {
      fprintf(stderr, "png_seeds: can't write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
