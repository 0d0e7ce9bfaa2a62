// kel_read_png and kel_png_array: a PNG file into raw row buffers, then into the raster.
#include <png.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "kel/files/png_errors.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

// 1000 pixels per inch, the usual resolution of board artwork, for files without pHYs.
constexpr png_uint_32 default_resolution = 39370;

using failure = kel::png_failure;
using kel::png_on_error;
using kel::png_on_warning;

inline uint32_t mean(uint32_t a, uint32_t b, uint32_t c) { return (a + b + c) / 3; }

// The seven combinations of bit depth and colour type that convert to grey.
bool supported(int depth, int type) {
  bool palette = type == PNG_COLOR_TYPE_PALETTE;
  return (depth == 1 && palette) ||
         (depth == 8 && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                         type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA || palette)) ||
         (depth == 16 && type == PNG_COLOR_TYPE_GRAY);
}

// How raw rows of a supported type become grey samples.
struct conversion {
  int depth, type;
  uint32_t level[256];  // grey levels of the palette entries; an index beyond the palette gives 0
};

conversion conversion_of(png_structp png, png_infop info) {
  conversion c{png_get_bit_depth(png, info), png_get_color_type(png, info), {}};
  if (c.type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) == 0) count = 0;
    if (count > 256) count = 256;
    for (int k = 0; k < count; ++k) c.level[k] = mean(entries[k].red, entries[k].green, entries[k].blue);
  }
  return c;
}

// Rows i0 to i1 - 1 of png_rows into the raster.
void convert(const kel_vars *v, const conversion &c, uint32_t i0, uint32_t i1) {
  // Copies the loops read, which a write into the raster cannot alias: the loops vectorise.
  const uint32_t nx = v->nx;
  const int bits = c.depth, kind = c.type;
  const uint32_t *level = c.level;
  for (uint32_t i = i0; i < i1; ++i) {
    const uint8_t *r = v->png_rows[i];
    uint32_t *out = v->array[i];
    if (bits == 1) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = level[(r[j >> 3] >> (7 - (j & 7))) & 1];
    } else if (bits == 16) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = uint32_t(r[2 * j]) << 8 | r[2 * j + 1];
    } else if (kind == PNG_COLOR_TYPE_GRAY) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = r[j];
    } else if (kind == PNG_COLOR_TYPE_GRAY_ALPHA) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = r[2 * j];
    } else if (kind == PNG_COLOR_TYPE_RGB) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = mean(r[3 * j], r[3 * j + 1], r[3 * j + 2]);
    } else if (kind == PNG_COLOR_TYPE_RGB_ALPHA) {
      for (uint32_t j = 0; j < nx; ++j) out[j] = mean(r[4 * j], r[4 * j + 1], r[4 * j + 2]);
    } else {
      for (uint32_t j = 0; j < nx; ++j) out[j] = level[r[j]];
    }
  }
}

// Threads a read uses at most. Faulting in the rows and raster and converting them takes a
// helper about as long as the decode, so a few helpers keep ahead of the decoder; more only
// add wakeups that compete with the decoder for cores and slow it down.
constexpr unsigned read_threads = 6;

// A read in one job: libpng decodes on one thread (chunk 0) while the others fault in the pages
// of the raw rows ahead of it (a piece at a time, each claimed by whoever comes first, so the
// decoder never writes a page that is being touched) and then take bands of rows, fault in the
// band's part of the raster and convert it as soon as its rows are decoded. A band nobody has
// taken when it is decoded is converted by the decoder itself, so on one thread each band is
// converted while its rows are still in the cache.
struct overlapped_read {
  enum : uint8_t { free_piece, touching, touched, claimed };

  kel_vars *v;
  const conversion *c;
  uint8_t *data;  // the raw rows, row after row
  size_t row_bytes, pieces;
  uint32_t band, bands;
  std::unique_ptr<std::atomic<uint8_t>[]> piece;  // state of each piece of the raw rows
  std::unique_ptr<std::atomic<bool>[]> taken;     // bands whose conversion someone has begun
  size_t next_piece = 0;                          // the decoder's: pieces below are its to write
  uint32_t next_band = 0;                         // the decoder's: bands below are taken
  std::mutex lock;
  std::unique_ptr<std::condition_variable[]> done;  // per band: its rows are decoded, or failed
  uint32_t decoded = 0;                             // rows decoded, under lock
  bool failed = false;                              // under lock

  overlapped_read(kel_vars *v, const conversion *c, uint8_t *data, size_t row_bytes)
      : v(v),
        c(c),
        data(data),
        row_bytes(row_bytes),
        pieces(kel::touch_pieces(size_t(v->ny) * row_bytes)),
        band(kel::band_rows(v->nx)),
        bands((v->ny + band - 1) / band),
        piece(new std::atomic<uint8_t>[pieces]),
        taken(new std::atomic<bool>[bands]),
        done(new std::condition_variable[bands]) {
    for (size_t k = 0; k < pieces; ++k) piece[k].store(free_piece, std::memory_order_relaxed);
    for (uint32_t b = 0; b < bands; ++b) taken[b].store(false, std::memory_order_relaxed);
  }

  size_t chunks() const { return 1 + pieces + bands; }
  uint32_t band_end(uint32_t b) const { return uint32_t(std::min<size_t>(v->ny, (size_t(b) + 1) * band)); }

  // Waits until rows 0 to rows - 1 (at least one) are decoded; false if the decode failed.
  bool wait_for(uint32_t rows) {
    std::unique_lock<std::mutex> l(lock);
    // Rows are published a band at a time: the one holding row rows - 1 is waited for.
    done[(rows - 1) / band].wait(l, [&] { return failed || decoded >= rows; });
    return !failed;
  }

  // Makes the raw rows' pieces up to the one holding byte end - 1 the decoder's to write.
  void claim_through(size_t end) {
    const size_t last = kel::touch_pieces(end);
    for (; next_piece < last; ++next_piece) {
      uint8_t expected = free_piece;
      if (piece[next_piece].compare_exchange_strong(expected, claimed, std::memory_order_acquire)) continue;
      while (piece[next_piece].load(std::memory_order_acquire) != touched) std::this_thread::yield();
    }
  }

  // Piece k of the raw rows, unless the decoder has got there first.
  void touch(size_t k) {
    uint8_t expected = free_piece;
    if (!piece[k].compare_exchange_strong(expected, touching, std::memory_order_relaxed)) return;
    kel::touch_piece(data, size_t(v->ny) * row_bytes, k);
    piece[k].store(touched, std::memory_order_release);
  }

  // Rows up to end are decoded: wakes the bands waiting for them and converts those not taken.
  void publish(uint32_t end) {
    uint32_t from;
    {
      std::lock_guard<std::mutex> l(lock);
      from = decoded ? (decoded - 1) / band + 1 : 0;
      decoded = end;
    }
    for (uint32_t b = from; b < bands && band_end(b) <= end; ++b) done[b].notify_all();
    for (; next_band < bands && band_end(next_band) <= end; ++next_band)
      if (!taken[next_band].exchange(true, std::memory_order_acq_rel))
        convert(v, *c, next_band * band, band_end(next_band));
  }

  void fail() {
    {
      std::lock_guard<std::mutex> l(lock);
      failed = true;
    }
    for (uint32_t b = 0; b < bands; ++b) done[b].notify_all();
  }

  void convert_band(uint32_t b) {
    if (taken[b].exchange(true, std::memory_order_acq_rel)) return;
    // The band's own part of the fresh raster, faulted in while its rows are decoded.
    const uint32_t i0 = b * band, i1 = band_end(b);
    char *first = reinterpret_cast<char *>(v->array[i0]);
    const size_t bytes = size_t(i1 - i0) * v->nx * sizeof(uint32_t);
    for (size_t at = 0; at < bytes; at += 4096) first[at] = 0;
    if (wait_for(i1)) convert(v, *c, i0, i1);
  }
};

// Decodes the rows of a non-interlaced image one at a time, publishing each band as it is done.
// Its own frame (never inlined) with nothing but trivial locals, so that the jump back from
// png_on_error skips no destructor.
__attribute__((noinline)) bool decode_rows(png_structp png, overlapped_read *r) {
  if (setjmp(png_jmpbuf(png))) return false;
  const uint32_t ny = r->v->ny;
  for (uint32_t i = 0; i < ny; ++i) {
    r->claim_through((size_t(i) + 1) * r->row_bytes);
    png_read_row(png, r->v->png_rows[i], nullptr);
    if ((i + 1) % r->band == 0 || i + 1 == ny) r->publish(i + 1);
  }
  return true;
}

}  // namespace

void kel_read_png(kel_vars *v, const char *name) {
  kel::file_closer in{fopen(name, "rb")};
  if (!in.file) kel::fatal(MSG_CANT_OPEN, name);
  setvbuf(in.file, nullptr, _IOFBF, 1 << 16);

  // Everything is built in a copy that shares the record's store and is committed only once
  // the whole read has succeeded, so a refused file leaves the record as it was.
  kel::store(v);
  kel_vars s = *v;
  failure fail{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail, png_on_error, png_on_warning);
  if (!png) kel::fatal(MSG_PNG_ERROR, name, "can't create a read handle");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    kel::fatal(MSG_PNG_ERROR, name, "can't create an info handle");
  }
  kel::on_release(&s, [png, info]() mutable { png_destroy_read_struct(&png, &info, nullptr); });
  s.png_ptr = png;
  s.info_ptr = info;
  if (!kel::png_read_header(png, info, in.file)) kel::fatal(MSG_PNG_ERROR, name, fail.message);

  s.nx = png_get_image_width(png, info);
  s.ny = png_get_image_height(png, info);
  s.bit_depth = png_get_bit_depth(png, info);
  png_uint_32 res_x = 0, res_y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &res_x, &res_y, &unit) == 0) {
    kel::notice(MSG_PNG_NO_RESOLUTION);
    res_x = res_y = default_resolution;
    unit = PNG_RESOLUTION_METER;
  }
  if (unit != PNG_RESOLUTION_METER) kel::notice(MSG_PNG_UNITS);
  if (res_x == 0 || res_y == 0) kel::fatal(MSG_PNG_ZERO_RESOLUTION, name);
  s.dx = 1000.0 * s.nx / res_x;
  s.dy = 1000.0 * s.ny / res_y;

  // Type and size are settled from the header, before a row is decoded.
  if (!supported(png_get_bit_depth(png, info), png_get_color_type(png, info))) kel::fatal(MSG_PNG_TYPE);
  size_t row_bytes = png_get_rowbytes(png, info);
  kel::afford(double(s.ny) * (sizeof(uint8_t *) + double(row_bytes)) + kel::raster_bytes(s.nx, s.ny), MSG_NEED_IMAGE,
              name, s.nx, s.ny);
  s.png_rows = static_cast<uint8_t **>(kel::block(&s, s.ny ? s.ny : 1, sizeof(uint8_t *)));
  uint8_t *data = static_cast<uint8_t *>(kel::block(&s, s.ny, row_bytes));
  for (uint32_t i = 0; i < s.ny; ++i) s.png_rows[i] = data + size_t(i) * row_bytes;
  s.array = kel::rows<uint32_t>(&s, s.nx, s.ny);
  // Alone, the reader takes the fresh pages filled in one call each, cheaper than a fault a page.
  if (kel::threads() == 1 && s.nx && s.ny) {
    kel::touch(data, size_t(s.ny) * row_bytes);
    kel::touch(s.array[0], size_t(s.nx) * s.ny * sizeof(uint32_t));
  }

  const conversion c = conversion_of(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  overlapped_read r(&s, &c, data, row_bytes);
  bool decoded = false;
  kel::parallel(r.chunks(), read_threads, [&](size_t i, unsigned) {
    if (i == 0) {
      // An interlaced image is decoded whole, in its passes, before any band is converted.
      if (interlaced) {
        r.claim_through(size_t(s.ny) * row_bytes);
        decoded = kel::png_read_rows(png, s.png_rows);
        if (decoded) r.publish(s.ny);
      } else {
        decoded = decode_rows(png, &r);
      }
      if (!decoded) r.fail();
    } else if (i <= r.pieces) {
      r.touch(i - 1);
    } else {
      r.convert_band(uint32_t(i - 1 - r.pieces));
    }
  });
  if (!decoded) kel::fatal(MSG_PNG_ERROR, name, fail.message);
  // A one-bit palette image holds its palette's levels, 0 to 255, under bit_depth 1.
  if (c.depth < 8) kel::eight_bit_levels(&s);
  s.nz = 1;
  s.dz = s.xmin = s.ymin = s.zmin = 0.0;
  fclose(in.file);
  in.file = nullptr;
  *v = s;

  kel::report("read %s\n", name);
  kel::report("   bit depth: %d\n", int(v->bit_depth));
  kel::report("   x pixels: %d, y pixels: %d\n", int(v->nx), int(v->ny));
  kel::report("   x pixels/m: %d, y pixels/m: %d\n", int(res_x), int(res_y));
  kel::report("   dx: %f mm, dy: %f mm\n", v->dx, v->dy);
}

void kel_png_array(kel_vars *v) {
  png_structp png = v->png_ptr;
  png_infop info = v->info_ptr;
  int depth = png_get_bit_depth(png, info);
  if (!supported(depth, png_get_color_type(png, info))) kel::fatal(MSG_PNG_TYPE);

  const conversion c = conversion_of(png, info);
  kel::row_bands(v->nx, v->ny, [&](uint32_t i0, uint32_t i1) { convert(v, c, i0, i1); });
  // A one-bit palette image holds its palette's levels, 0 to 255, under bit_depth 1.
  if (depth < 8) kel::eight_bit_levels(v);
}
