// kel_joined_nets: where the material a traces job leaves uncut joins copper regions that the
// image shows apart, and how fine a tool would keep them apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"

namespace {

constexpr uint32_t none = UINT32_MAX;

// Columns of one chunk of the column pass of the nearest-copper transform.
constexpr uint32_t band = 16;

size_t root(std::vector<size_t> &parent, size_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

// Labels the 8-connected regions of the pixels where inside(i, j) holds: label[i][j] is 0
// outside, else 1 + the region's number, the regions numbered by their first pixel in raster
// order. Returns the number of regions.
template <class Inside>
size_t label_regions(uint32_t nx, uint32_t ny, Inside inside, uint32_t **label) {
  struct run {
    uint32_t start, end;
    size_t id;
  };
  std::vector<size_t> parent;
  std::vector<run> above, here;
  for (uint32_t i = 0; i < ny; ++i) {
    here.clear();
    size_t k = 0;
    for (uint32_t j = 0; j < nx;) {
      while (j < nx && !inside(i, j)) ++j;
      if (j == nx) break;
      const uint32_t start = j;
      while (j < nx && inside(i, j)) ++j;
      const size_t id = parent.size();
      parent.push_back(id);
      // Runs of the row above that overlap [start - 1, j + 1) touch this one, diagonally included.
      while (k < above.size() && above[k].end < start) ++k;
      for (size_t m = k; m < above.size() && above[m].start <= j; ++m) {
        const size_t a = root(parent, above[m].id), b = root(parent, id);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
      here.push_back({start, j, id});
    }
    std::swap(above, here);
  }
  // Every parent lies before its run: in one sweep each run takes its region's number.
  size_t regions = 0;
  for (size_t k = 0; k < parent.size(); ++k) parent[k] = parent[k] == k ? regions++ : parent[parent[k]];
  size_t next = 0;
  for (uint32_t i = 0; i < ny; ++i) {
    uint32_t *l = label[i];
    for (uint32_t j = 0; j < nx;) {
      while (j < nx && !inside(i, j)) l[j++] = 0;
      if (j == nx) break;
      const uint32_t id = uint32_t(parent[next++] + 1);
      while (j < nx && inside(i, j)) l[j++] = id;
    }
  }
  return regions;
}

// nearest[i][j] = the raster index (row x nx + column) of the copper pixel nearest to pixel
// (i, j) in exact Euclidean distance (on a tie the lower row, then the left column), or none
// without copper. A pass along each row, then per column the lower envelope of one parabola
// per row (Meijster, Roerdink and Hesselink), in bands of columns over the threads.
void nearest_copper(const kel_vars *copper, uint32_t **nearest) {
  const uint32_t nx = copper->nx, ny = copper->ny, in = copper->interior;
  kel::row_bands(nx, ny, [&](uint32_t i0, uint32_t i1) {
    for (uint32_t i = i0; i < i1; ++i) {
      const uint32_t *a = copper->array[i];
      uint32_t *g = nearest[i];
      uint32_t last = none;
      for (uint32_t j = 0; j < nx; ++j) g[j] = a[j] == in ? (last = j) : last;
      last = none;
      for (uint32_t j = nx; j-- > 0;) {
        if (a[j] == in) last = j;
        if (last != none && (g[j] == none || last - j < j - g[j])) g[j] = last;
      }
    }
  });
  const size_t bands = (size_t(nx) + band - 1) / band;
  const unsigned slots = kel::threads();
  struct scratch {
    std::vector<uint32_t> column, sites, starts;
  };
  std::vector<scratch> work(slots);
  kel::parallel(bands, slots, [&](size_t b, unsigned slot) {
    scratch &w = work[slot];
    const uint32_t j0 = uint32_t(b * band), j1 = std::min(nx, j0 + band), width = j1 - j0;
    w.column.resize(size_t(ny) * band);
    w.sites.resize(ny);
    w.starts.resize(ny);
    for (uint32_t i = 0; i < ny; ++i) std::copy(nearest[i] + j0, nearest[i] + j1, &w.column[size_t(i) * band]);
    for (uint32_t c = 0; c < width; ++c) {
      const int64_t j = j0 + c;
      auto f = [&](uint32_t i) {
        const int64_t d = j - int64_t(w.column[size_t(i) * band + c]);
        return d * d;
      };
      auto at = [&](int64_t u, uint32_t i) { return (u - i) * (u - i) + f(i); };
      // Sites: rows with copper in their row pass, each owning rows from its start on.
      int64_t k = -1;
      for (uint32_t u = 0; u < ny; ++u) {
        if (w.column[size_t(u) * band + c] == none) continue;
        while (k >= 0 && at(w.starts[k], w.sites[k]) > at(w.starts[k], u)) --k;
        if (k < 0) {
          k = 0;
          w.sites[0] = u;
          w.starts[0] = 0;
          continue;
        }
        // The first row where u is strictly nearer than the top site s.
        const int64_t s = w.sites[k];
        const int64_t num = int64_t(u) * u - s * s + f(u) - f(uint32_t(s)), den = 2 * (int64_t(u) - s);
        const int64_t first = (num >= 0 ? num / den : -((-num + den - 1) / den)) + 1;
        if (first < int64_t(ny)) {
          ++k;
          w.sites[k] = u;
          w.starts[k] = uint32_t(std::max<int64_t>(first, 0));
        }
      }
      for (uint32_t u = ny; u-- > 0;) {
        if (k < 0) {
          nearest[u][j] = none;
          continue;
        }
        const uint32_t s = w.sites[k];
        nearest[u][j] = uint32_t(size_t(s) * nx + w.column[size_t(s) * band + c]);
        if (u == w.starts[k]) --k;
      }
    }
  });
}

// Marks in cut every pixel centre within radius pixels of the segment from (x0, y0) to (x1, y1):
// row by row, the slice of the two end discs and of the band between them.
void sweep(uint8_t **cut, uint32_t nx, uint32_t ny, double x0, double y0, double x1, double y1, double radius) {
  const double dx = x1 - x0, dy = y1 - y0, length = std::hypot(dx, dy);
  const double nxr = length > 0 ? -dy / length * radius : 0, nyr = length > 0 ? dx / length * radius : 0;
  const double corner[4][2] = {{x0 + nxr, y0 + nyr}, {x1 + nxr, y1 + nyr}, {x1 - nxr, y1 - nyr}, {x0 - nxr, y0 - nyr}};
  const double top = std::ceil(std::min(y0, y1) - radius), bottom = std::floor(std::max(y0, y1) + radius);
  const int64_t first = std::max<int64_t>(0, int64_t(top)), last = std::min<int64_t>(int64_t(ny) - 1, int64_t(bottom));
  for (int64_t i = first; i <= last; ++i) {
    const double y = double(i);
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const auto &[cx, cy] : {std::pair<double, double>{x0, y0}, {x1, y1}}) {
      const double h = radius * radius - (y - cy) * (y - cy);
      if (h < 0) continue;
      low = std::min(low, cx - std::sqrt(h));
      high = std::max(high, cx + std::sqrt(h));
    }
    if (length > 0)
      for (int e = 0; e < 4; ++e) {
        const double *a = corner[e], *b = corner[(e + 1) % 4];
        if ((a[1] - y) * (b[1] - y) > 0) continue;
        if (a[1] == b[1]) {
          low = std::min({low, a[0], b[0]});
          high = std::max({high, a[0], b[0]});
          continue;
        }
        const double x = a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
        low = std::min(low, x);
        high = std::max(high, x);
      }
    if (!(low <= high)) continue;
    const double from = std::max(0.0, std::ceil(low)), to = std::min(double(nx) - 1, std::floor(high));
    for (double j = from; j <= to; ++j) cut[i][size_t(j)] = 1;
  }
}

// A coordinate in mm with two decimals, without a minus sign on zero.
std::string two_decimals(double mm) {
  char text[64];
  snprintf(text, sizeof text, "%.2f", mm);
  return std::string(text) == "-0.00" ? "0.00" : text;
}

// The gap between the pixel squares of two copper pixels, in pixels squared.
int64_t square_gap(int64_t dx, int64_t dy) {
  const int64_t gx = std::max<int64_t>(std::llabs(dx) - 1, 0), gy = std::max<int64_t>(std::llabs(dy) - 1, 0);
  return gx * gx + gy * gy;
}

// The narrowest places found between two joined copper regions: the pairs of copper pixels (raster
// indices) at the least gap, in the order found; the middle one is reported, so that a straight
// stretch of equal gap is named at its middle.
struct meeting {
  int64_t gap = INT64_MAX;  // pixels squared, between the pixel squares
  std::vector<std::pair<uint32_t, uint32_t>> at;
};

// How a job's grid holds copper's: centred (as a padding leaves it), at a whole number of grid
// positions per pixel (smooth contours' finer grid).
struct placing {
  int64_t steps = 1, pad_x = 0, pad_y = 0;
  placing(const kel_vars *copper, const kel_vars *job) {
    const double ratio = job->nx > 1 ? copper->dx / copper->nx / kel_step_x(job) : 1;
    steps = std::fabs(ratio - kel_smooth_steps) < 0.5 ? kel_smooth_steps : 1;
    pad_x = ((int64_t(job->nx) - 1) / steps + 1 - copper->nx) / 2;
    pad_y = ((int64_t(job->ny) - 1) / steps + 1 - copper->ny) / 2;
  }
  // A grid index of the job (k 0 a column, 1 a row) as a pixel coordinate of copper's grid.
  double pixel(int64_t value, int k) const {
    return steps == 1 ? double(value - (k ? pad_y : pad_x)) : double(value) / double(steps) - (k ? pad_y : pad_x);
  }
};

// Marks in cut every pixel centre within radius pixels of a cut of job's path (its points
// joined by straight lines).
void sweep_job(uint8_t **cut, const kel_vars *copper, const kel_vars *job, double radius) {
  const placing place(copper, job);
  kel::visit(job->path, [&](const kel_segment_type *s) {
    const kel_point_type *previous = nullptr;
    kel::visit(s, [&](const kel_point_type *p) {
      if (!p->first || !p->first->next) return;
      const auto at = [&](const kel_point_type *q, int k) {
        return place.pixel(k ? q->first->next->value : q->first->value, k);
      };
      const double x = at(p, 0), y = at(p, 1);
      if (!previous) {
        sweep(cut, copper->nx, copper->ny, x, y, x, y, radius);
      } else {
        sweep(cut, copper->nx, copper->ny, at(previous, 0), at(previous, 1), x, y, radius);
      }
      previous = p;
    });
  });
}

}  // namespace

std::vector<kel_joined_net> kel_joined_nets(const kel_vars *copper, const kel_vars *job, double tool,
                                            std::optional<double> offset) {
  return kel_joined_nets_of(copper, &job, &tool, 1, offset);
}

std::vector<kel_joined_net> kel_joined_nets_of(const kel_vars *copper, const kel_vars *const *jobs, const double *tools,
                                               size_t count, std::optional<double> offset) {
  std::vector<kel_joined_net> joined;
  const uint32_t nx = copper->nx, ny = copper->ny;
  if (!count || !nx || !ny || !copper->array || !(copper->dx > 0)) return joined;
  for (size_t k = 0; k < count; ++k)
    if (!jobs[k]->path) return joined;
  if (double(nx) * double(ny) >= double(none)) return joined;
  kel::afford(double(nx) * double(ny) * (3 * sizeof(uint32_t) + 1) + 3.0 * double(ny) * sizeof(void *) +
                  double(kel::threads()) * band * ny * sizeof(uint32_t),
              MSG_NEED_NETS, nx, ny);
  const double per_mm = kel_pixels_per_mm(copper);
  const kel_vars *job = jobs[0];
  const double tool = tools[0];
  const placing place(copper, job);
  const int64_t steps = place.steps, pad_x = place.pad_x, pad_y = place.pad_y;

  kel_vars scratch = init_vars();
  uint32_t **regions = kel::rows<uint32_t>(&scratch, nx, ny);
  uint32_t **nearest = kel::rows<uint32_t>(&scratch, nx, ny);
  uint32_t **uncut = kel::rows<uint32_t>(&scratch, nx, ny);
  uint8_t **cut = kel::rows<uint8_t>(&scratch, nx, ny);

  const uint32_t in = copper->interior;
  const size_t copper_regions = label_regions(
      nx, ny, [&](uint32_t i, uint32_t j) { return copper->array[i][j] == in; }, regions);
  if (copper_regions < 2) return joined;
  nearest_copper(copper, nearest);

  // What the tools remove: every pixel within a tool's radius of a cut of its job.
  for (size_t k = 0; k < count; ++k) sweep_job(cut, copper, jobs[k], tools[k] / 2 * per_mm);

  // What stays: the copper, and the uncut material within the first offset of it, as kel_offset
  // takes the offset (a whole number of pixels, the limit in single precision).
  const double first = offset ? *offset : tool / 2 + 0.5 * copper->dx / nx;
  const float limit = static_cast<float>(double(nx) * first / copper->dx);
  const int64_t within = limit >= 0 ? int64_t(std::min(double(limit), 2e9)) + 1 : 0;  // distance below this
  kel::row_bands(nx, ny, [&](uint32_t i0, uint32_t i1) {
    for (uint32_t i = i0; i < i1; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const uint32_t k = nearest[i][j];
        const int64_t dx = int64_t(k % nx) - j, dy = int64_t(k / nx) - i;
        cut[i][j] = copper->array[i][j] == in || (!cut[i][j] && k != none && dx * dx + dy * dy < within * within);
      }
  });
  label_regions(
      nx, ny, [&](uint32_t i, uint32_t j) { return cut[i][j] != 0; }, uncut);

  // The piece of what stays that holds each copper region.
  std::vector<uint32_t> piece(copper_regions + 1, 0);
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j)
      if (regions[i][j]) piece[regions[i][j]] = uncut[i][j];

  // Each pixel takes the region of its nearest copper pixel, in place: a copper pixel is its own
  // nearest, so the regions read are never changed.
  kel::row_bands(nx, ny, [&](uint32_t i0, uint32_t i1) {
    for (uint32_t i = i0; i < i1; ++i)
      for (uint32_t j = 0; j < nx; ++j) {
        const uint32_t k = nearest[i][j];
        if (k != none) regions[i][j] = regions[k / nx][k % nx];
      }
  });

  // Two neighbouring pixels of one piece nearest to different copper regions, both of that
  // piece: uncut material joins the two regions there.
  std::map<std::pair<uint32_t, uint32_t>, meeting> meetings;
  auto meet = [&](uint32_t i, uint32_t j, uint32_t i2, uint32_t j2) {
    const uint32_t a = regions[i][j], b = regions[i2][j2];
    if (a == b) return;
    const uint32_t p = uncut[i][j];
    if (uncut[i2][j2] != p || !a || !b || piece[a] != p || piece[b] != p) return;
    uint32_t ka = nearest[i][j], kb = nearest[i2][j2];
    if (a > b) std::swap(ka, kb);
    const int64_t dx = int64_t(kb % nx) - int64_t(ka % nx), dy = int64_t(kb / nx) - int64_t(ka / nx);
    meeting &m = meetings[{std::min(a, b), std::max(a, b)}];
    const int64_t gap = square_gap(dx, dy);
    if (gap > m.gap) return;
    if (gap < m.gap) {
      m.gap = gap;
      m.at.clear();
    }
    if (m.at.empty() || m.at.back() != std::make_pair(ka, kb)) m.at.emplace_back(ka, kb);
  };
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      if (!uncut[i][j]) continue;
      if (j + 1 < nx) meet(i, j, i, j + 1);
      if (i + 1 < ny) {
        if (j > 0) meet(i, j, i + 1, j - 1);
        meet(i, j, i + 1, j);
        if (j + 1 < nx) meet(i, j, i + 1, j + 1);
      }
    }

  const double step_x = kel_step_x(job), step_y = kel_step_y(job);
  for (const auto &[pair, m] : meetings) {
    kel_joined_net n;
    n.regions[0] = pair.first - 1;
    n.regions[1] = pair.second - 1;
    // Halfway between the two copper pixels, rounded down.
    const auto [ka, kb] = m.at[(m.at.size() - 1) / 2];
    const int64_t column = ((int64_t(ka % nx) + int64_t(kb % nx)) / 2 + pad_x) * steps;
    const int64_t row = ((int64_t(ka / nx) + int64_t(kb / nx)) / 2 + pad_y) * steps;
    n.column = int32_t(column);
    n.row = int32_t(row);
    n.x = job->xmin + double(column) * step_x;
    n.y = job->ymin + (double(job->ny) - 1 - double(row)) * step_y;
    n.gap = std::sqrt(double(m.gap)) / per_mm;
    // The first offset lies half a pixel beyond the tool's radius on either side.
    n.tool = n.gap - 1 / per_mm;
    joined.push_back(n);
  }
  return joined;
}

std::string kel_joined_nets_line(const std::vector<kel_joined_net> &joined, double tool,
                                 const std::function<void(const kel_joined_net &, double mm[2])> &at) {
  if (joined.empty()) return "";
  std::string places;
  double largest = HUGE_VAL;
  for (const kel_joined_net &n : joined) {
    double mm[2];
    at(n, mm);
    places += std::string(places.empty() ? "at (" : ", (") + two_decimals(mm[0]) + ", " + two_decimals(mm[1]) + ") mm";
    largest = std::min(largest, n.tool);
  }
  // The largest tool in whole hundredths of a mm that is below every pair's limit.
  double hundredths = std::floor(largest * 100 + 1e-9);
  if (hundredths / 100 >= largest - 1e-9) hundredths -= 1;
  char shown_tool[64];
  snprintf(shown_tool, sizeof shown_tool, "%g", tool);
  char advice[96];
  if (hundredths >= 1)
    snprintf(advice, sizeof advice, "a tool of %.2f mm or less would isolate them", hundredths / 100);
  else
    snprintf(advice, sizeof advice, "no tool of 0.01 mm or more would isolate them");
  const bool one = joined.size() == 1;
  return std::to_string(joined.size()) + (one ? " place" : " places") + " where copper is closer than the " +
         shown_tool + " mm tool " + (one ? "stays" : "stay") + " joined: " + places + "; " + advice;
}

std::vector<uint8_t> kel_unreached_copper(const kel_vars *copper, const kel_vars *job, double tool,
                                          const std::vector<kel_joined_net> &joined, double reach) {
  const uint32_t nx = copper->nx, ny = copper->ny;
  std::vector<uint8_t> mask;
  if (!nx || !ny || !copper->array || !job->path || !(copper->dx > 0)) return mask;
  if (double(nx) * double(ny) >= double(none)) return mask;
  kel::afford(double(nx) * double(ny) * (4 * sizeof(uint32_t) + 2) + 4.0 * double(ny) * sizeof(void *) +
                  double(kel::threads()) * band * ny * sizeof(uint32_t),
              MSG_NEED_NETS, nx, ny);
  mask.assign(size_t(nx) * ny, 0);
  const double per_mm = kel_pixels_per_mm(copper);
  kel_vars scratch = init_vars();
  uint8_t **cut = kel::rows<uint8_t>(&scratch, nx, ny);
  uint32_t **regions = kel::rows<uint32_t>(&scratch, nx, ny);
  uint32_t **nearest = kel::rows<uint32_t>(&scratch, nx, ny);
  const uint32_t in = copper->interior;
  label_regions(
      nx, ny, [&](uint32_t i, uint32_t j) { return copper->array[i][j] == in; }, regions);
  nearest_copper(copper, nearest);
  sweep_job(cut, copper, job, tool / 2 * per_mm);

  // The places left to a finer tool: the joined places, and the uncut pixels between two copper
  // regions closer than the tool (where the pixels' nearest copper changes region, within the
  // tool's radius and a pixel of it).
  kel_vars left = init_vars();
  left.nx = nx;
  left.ny = ny;
  left.interior = 1;
  left.array = kel::rows<uint32_t>(&scratch, nx, ny);
  const double within = tool / 2 * per_mm + 1;
  const auto region = [&](uint32_t i, uint32_t j) {
    const uint32_t k = nearest[i][j];
    return k == none ? 0 : regions[k / nx][k % nx];
  };
  const auto open = [&](uint32_t i, uint32_t j) {
    const uint32_t k = nearest[i][j];
    if (k == none || copper->array[i][j] == in || cut[i][j]) return false;
    const double dx = double(k % nx) - j, dy = double(k / nx) - i;
    return dx * dx + dy * dy <= within * within;
  };
  size_t places = 0;
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      if (!open(i, j)) continue;
      const uint32_t r = region(i, j);
      const bool between = (j + 1 < nx && region(i, j + 1) != r) || (i + 1 < ny && region(i + 1, j) != r) ||
                           (j > 0 && region(i, j - 1) != r) || (i > 0 && region(i - 1, j) != r);
      left.array[i][j] = between;
      places += between;
    }
  const placing place(copper, job);
  for (const kel_joined_net &n : joined) {
    const int64_t j = int64_t(std::floor(place.pixel(n.column, 0))), i = int64_t(std::floor(place.pixel(n.row, 1)));
    if (i >= 0 && j >= 0 && i < int64_t(ny) && j < int64_t(nx)) {
      places += !left.array[i][j];
      left.array[i][j] = 1;
    }
  }
  if (!places) {
    mask.clear();
    return mask;
  }

  // Every pixel within reach of such a place.
  nearest_copper(&left, nearest);
  const double limit = reach * per_mm;
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) {
      const uint32_t k = nearest[i][j];
      if (k == none) continue;
      const double dx = double(k % nx) - j, dy = double(k / nx) - i;
      mask[size_t(i) * nx + j] = dx * dx + dy * dy <= limit * limit;
    }
  return mask;
}
