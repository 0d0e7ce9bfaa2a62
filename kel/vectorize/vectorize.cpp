// kel_vectorize: follows the direction codes left by kel_directions and appends one segment per
// contour, thinned on the way to a straight-line tolerance.
#include <cmath>
#include <cstdint>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/store.h"

namespace {

enum heading { none, north, east, south, west };

inline void emit(kel_vars *v, int x, int y, int z) {
  const int32_t values[3] = {x, y, z};
  kel::add_point(v, values, 3);
}

// Traces one contour from (column, row), clearing the codes it leaves; nothing for a start
// pixel that contours pass twice. Keeps only the running sums since the last vertex.
void follow(kel_vars *v, float error, int z, int row, int column) {
  uint32_t **a = v->array;
  const uint32_t mask = v->direction_mask;
  const uint32_t start_code = a[row][column] & mask;
  if (start_code == v->corner || start_code == v->corner2) return;
  const int sx = column, sy = row;
  int x = sx, y = sy, last_x = sx, last_y = sy, next_x = sx, next_y = sy;
  // Signed 32-bit sums as the vertex test defines them; added as unsigned so that a wrap on
  // an enormous straight stretch stays defined.
  uint32_t sum_x = 0, sum_y = 0;
  int32_t count = 0;
  heading h = none;
  kel_path_segment(v);
  emit(v, sx, sy, z);
  const uint32_t n_code = v->north, s_code = v->south, e_code = v->east, w_code = v->west;
  const uint32_t corner = v->corner, corner2 = v->corner2, stop = v->stop;
  const uint32_t nx = v->nx, ny = v->ny;
  // The last few positions, only to guess where the contour will be a few steps on and fetch
  // that part of the raster early: a vertical step is a cache miss on a large raster.
  constexpr unsigned ahead = 16;
  int past_x[ahead], past_y[ahead];
  for (unsigned i = 0; i < ahead; ++i) past_x[i] = sx, past_y[i] = sy;
  unsigned steps = 0;
  for (;;) {
    {
      const unsigned k = steps++ % ahead;
      const int gx = 2 * x - past_x[k], gy = 2 * y - past_y[k];
      if (uint32_t(gx) < nx && uint32_t(gy) < ny) __builtin_prefetch(a[gy] + gx, 1);
      past_x[k] = x;
      past_y[k] = y;
    }
    sum_x += uint32_t(x);
    sum_y += uint32_t(y);
    ++count;
    uint32_t &pixel = a[y][x];
    const uint32_t code = pixel & mask;
    if (code == n_code) {
      next_x = x, next_y = y - 1, h = north;
      pixel &= ~mask;
    } else if (code == s_code) {
      next_x = x, next_y = y + 1, h = south;
      pixel &= ~mask;
    } else if (code == e_code) {
      next_x = x + 1, next_y = y, h = east;
      pixel &= ~mask;
    } else if (code == w_code) {
      next_x = x - 1, next_y = y, h = west;
      pixel &= ~mask;
    } else if (code == corner || code == corner2) {
      // Left turn relative to the heading of arrival.
      switch (h) {
        case north: next_x = x - 1, next_y = y, h = west; break;
        case east: next_x = x, next_y = y - 1, h = north; break;
        case south: next_x = x + 1, next_y = y, h = east; break;
        case west: next_x = x, next_y = y + 1, h = south; break;
        case none: kel::fatal(MSG_NO_DIRECTION);  // a trace never starts on a corner
      }
      pixel = (pixel & ~mask) | (code == corner ? corner2 : 0);
    } else if (code == 0) {
      kel::fatal(MSG_NO_DIRECTION);
    } else {
      kel::fatal(MSG_UNKNOWN_DIRECTION, int(code));
    }
    if (next_x == sx && next_y == sy) break;
    // Only a raster not marked by kel_directions leads off the raster: the trace has run out of
    // directions there.
    if (uint32_t(next_x) >= nx || uint32_t(next_y) >= ny) kel::fatal(MSG_NO_DIRECTION);
    if ((a[next_y][next_x] & mask) == stop) break;
    // Vertex test: distance of next from the line through the last vertex and the mean of the
    // pixels since; every stored value is held in single precision.
    const float mean_x = float(double(int32_t(sum_x)) / double(count));
    const float mean_y = float(double(int32_t(sum_y)) / double(count));
    const float offset_x = float(double(mean_x) - double(last_x));
    const float offset_y = float(double(mean_y) - double(last_y));
    const float length = float(std::sqrt(double(offset_x) * double(offset_x) + double(offset_y) * double(offset_y)));
    if (length != 0) {
      const float normal_x = float(double(offset_y) / double(length));
      const float normal_y = float(-double(offset_x) / double(length));
      const float distance =
          float(std::fabs(double(next_x - last_x) * double(normal_x) + double(next_y - last_y) * double(normal_y)));
      if (distance >= error) {
        emit(v, x, y, z);
        sum_x = sum_y = 0;
        count = 0;
        last_x = x;
        last_y = y;
      }
    }
    x = next_x;
    y = next_y;
  }
  emit(v, next_x, next_y, z);
}

}  // namespace

// Open contours first, from the inward codes on the raster's edge taken clockwise from the
// top-left pixel; then the closed ones in row-major order. Codes are read as the scans reach
// them, so pixels cleared by an earlier trace are passed over.
void kel_vectorize(kel_vars *v, float error, int z) {
  if (v->nx == 0 || v->ny == 0) return;
  const int nx = int(v->nx), ny = int(v->ny);
  const uint32_t mask = v->direction_mask;
  uint32_t **a = v->array;
  for (int c = 0; c < nx; ++c)
    if ((a[0][c] & mask) == v->south) follow(v, error, z, 0, c);
  for (int r = 0; r < ny; ++r)
    if ((a[r][nx - 1] & mask) == v->west) follow(v, error, z, r, nx - 1);
  for (int c = nx - 1; c >= 0; --c)
    if ((a[ny - 1][c] & mask) == v->north) follow(v, error, z, ny - 1, c);
  for (int r = ny - 1; r >= 0; --r)
    if ((a[r][0] & mask) == v->east) follow(v, error, z, r, 0);
  constexpr int block = 16;
  for (int r = 1; r < ny - 1; ++r) {
    const uint32_t *row = a[r];
    int c = 1;
    // Blocks without any code are skipped whole; within a block each pixel is read afresh.
    for (; c + block <= nx - 1; c += block) {
      uint32_t any = 0;
      for (int i = 0; i < block; ++i) any |= row[c + i];
      if (!(any & mask)) continue;
      for (int i = 0; i < block; ++i)
        if (row[c + i] & mask) follow(v, error, z, r, c + i);
    }
    for (; c < nx - 1; ++c)
      if (row[c] & mask) follow(v, error, z, r, c);
  }
}
