// kel_find_holes and kel_drill_holes: the enclosed empty regions of a two-valued raster, whether a
// tool goes into them, and a pecked plunge at the centre of those it cannot enter.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/rings.h"
#include "kel/paths/walk.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"

namespace {

// A run of pixels other than interior in one row: columns [start, end), numbered in raster order.
struct run {
  uint32_t start, end;
  size_t id;
};

// Calls f(start, end) for every run of row i, from the left.
template <class F>
void runs(const kel_vars *v, uint32_t i, F f) {
  const uint32_t *a = v->array[i];
  const uint32_t in = v->interior, nx = v->nx;
  for (uint32_t j = 0; j < nx;) {
    while (j < nx && a[j] == in) ++j;
    if (j == nx) break;
    const uint32_t start = j;
    while (j < nx && a[j] != in) ++j;
    f(start, j);
  }
}

size_t root(std::vector<size_t> &parent, size_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

// What one region gathers while its pixels are visited.
struct region {
  uint64_t pixels = 0;
  double sum_x = 0, sum_y = 0;
  uint32_t far = 0;  // largest distance from the interior, pixels
  bool edge = false;
  size_t hole = 0;  // index among the holes, for an enclosed region
};

}  // namespace

std::vector<kel_hole> kel_find_holes(kel_vars *v, float offset) {
  std::vector<kel_hole> holes;
  const uint32_t nx = v->nx, ny = v->ny;
  if (!nx || !ny) return holes;

  size_t count = 0;
  for (uint32_t i = 0; i < ny; ++i) runs(v, i, [&](uint32_t, uint32_t) { ++count; });
  kel::afford(double(count) * double(sizeof(size_t) + sizeof(region) + sizeof(kel_hole) + sizeof(double)) +
                  2.0 * (nx / 2 + 1) * sizeof(run),
              MSG_NEED_HOLES, nx, ny);

  // Runs that touch across a row boundary (4-connected) join one region; a region's root is its
  // first run, so that the regions come out numbered by their first pixel in raster order.
  std::vector<size_t> parent(count);
  std::vector<run> above, here;
  above.reserve(nx / 2 + 1);
  here.reserve(nx / 2 + 1);
  size_t next = 0;
  for (uint32_t i = 0; i < ny; ++i) {
    here.clear();
    size_t k = 0;
    runs(v, i, [&](uint32_t start, uint32_t end) {
      const size_t id = next++;
      parent[id] = id;
      while (k < above.size() && above[k].end <= start) ++k;
      for (size_t m = k; m < above.size() && above[m].start < end; ++m) {
        const size_t a = root(parent, above[m].id), b = root(parent, id);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
      here.push_back({start, end, id});
    });
    std::swap(above, here);
  }
  // Every parent lies before its run: in one sweep each run takes its region's number.
  size_t regions = 0;
  for (size_t k = 0; k < count; ++k) parent[k] = parent[k] == k ? regions++ : parent[parent[k]];

  std::vector<region> r(regions);
  next = 0;
  for (uint32_t i = 0; i < ny; ++i) {
    const uint32_t *d = v->distances[i];
    runs(v, i, [&](uint32_t start, uint32_t end) {
      region &g = r[parent[next++]];
      g.edge = g.edge || i == 0 || i == ny - 1 || start == 0 || end == nx;
      g.pixels += end - start;
      g.sum_y += double(i) * (end - start);
      for (uint32_t j = start; j < end; ++j) {
        g.sum_x += j;
        g.far = std::max(g.far, d[j]);
      }
    });
  }
  holes.reserve(size_t(std::count_if(r.begin(), r.end(), [](const region &g) { return !g.edge; })));
  for (region &g : r)
    if (!g.edge) {
      g.hole = holes.size();
      holes.push_back({0, 0, g.pixels, g.far, false});
    }
  if (holes.empty()) {
    kel_offset(v, offset);
    return holes;
  }

  // The centre: of the pixels at the largest distance, the one nearest the centroid (the first
  // in raster order on a tie).
  std::vector<double> best(holes.size(), HUGE_VAL);
  next = 0;
  for (uint32_t i = 0; i < ny; ++i) {
    const uint32_t *d = v->distances[i];
    runs(v, i, [&](uint32_t start, uint32_t end) {
      const region &g = r[parent[next++]];
      if (g.edge) return;
      const double cx = g.sum_x / double(g.pixels), cy = g.sum_y / double(g.pixels);
      for (uint32_t j = start; j < end; ++j) {
        if (d[j] != g.far) continue;
        const double e = (j - cx) * (j - cx) + (i - cy) * (i - cy);
        if (e < best[g.hole]) {
          best[g.hole] = e;
          holes[g.hole].x = int32_t(j);
          holes[g.hole].y = int32_t(i);
        }
      }
    });
  }
  // The centre is as far from the interior as any pixel of its hole: the offset leaves the hole
  // uncovered somewhere exactly when it leaves the centre uncovered.
  kel_offset(v, offset);
  for (kel_hole &h : holes) h.entered = v->array[h.y][h.x] != v->interior;
  return holes;
}

kel_drilled kel_drill_holes(kel_vars *v, const std::vector<kel_hole> &holes, double depth, double step, int direction) {
  kel_drilled drilled;
  if (!v->path) kel_path_start(v, 3);
  // The levels as kel_cut_levels takes them, in whole micrometres, each on the nearest z level of
  // the grid (exactly one of them on the grid kel_cut_levels made).
  const int64_t d = std::max<int64_t>(1, std::llround(depth * 1000));
  const int64_t s = std::min(d, std::max<int64_t>(1, std::llround(step * 1000)));
  const double per_mm = v->nz > 1 && v->dz > 0 ? (double(v->nz) - 1) / v->dz : 0;
  auto level = [&](int64_t below) { return int32_t(std::llround((-double(below) / 1000 - v->zmin) * per_mm)); };
  std::vector<int32_t> z;  // in cutting order: down one peck, up to the surface, down the next
  for (int64_t below = s;; below += s) {
    z.push_back(level(std::min(below, d)));
    if (below >= d) break;
    z.push_back(level(0));
  }
  if (!direction) std::reverse(z.begin(), z.end());

  // Closed contours already in the path, for the rules below.
  std::vector<std::pair<uint32_t, kel::ring>> rings;  // segment index, ring
  uint32_t segments = 0;
  kel::visit(v->path, [&](const kel_segment_type *segment) {
    const uint32_t index = segments++;
    if (kel::closed(segment)) rings.emplace_back(index, kel::ring_of(segment));
  });

  v->path->current = v->path->last;
  for (const kel_hole &h : holes) {
    const uint32_t index = segments++;
    kel_path_segment(v);
    for (int32_t level_z : z) {
      const int32_t values[3] = {h.x, h.y, level_z};
      kel::add_point(v, values, 3);
    }
    drilled.segments.push_back(index);
    // A drill goes before every closed contour around it (even-odd), so that what it pierces is
    // still held while it is drilled.
    for (const auto &[segment, ring] : rings)
      if (kel::inside({h.x, h.y}, ring)) drilled.rules.push_back({index, segment});
  }
  return drilled;
}
