// Parts from meshes: the rough and the finish never cut below the tool's compensated surface
// (a direct maximum over the footprint, on the test's own height map), the rough's levels are
// the asked ones and leave no island of stock, the finish's scallops on a sphere match their
// analytic height, and kel mill part.stl reports, checks and writes the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Upward faces of a part: triangles turned counter-clockwise seen from above, over a floor at z 0.
struct mesh {
  std::vector<std::array<float, 9>> triangles;

  void triangle(std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
    if ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) < 0) std::swap(b, c);
    triangles.push_back({a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]});
  }
  void rect(float x0, float y0, float x1, float y1, float z) {
    triangle({x0, y0, z}, {x1, y0, z}, {x1, y1, z});
    triangle({x0, y0, z}, {x1, y1, z}, {x0, y1, z});
  }
  // A height field over the rectangle on an n x n grid of cells.
  void field(float x0, float y0, float x1, float y1, int n, const std::function<double(double, double)> &f) {
    auto at = [&](int i, int j) {
      const float x = x0 + (x1 - x0) * float(i) / float(n), y = y0 + (y1 - y0) * float(j) / float(n);
      return std::array<float, 3>{x, y, float(f(x, y))};
    };
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        triangle(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        triangle(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      }
  }
  // Binary STL bytes, little-endian as the format has them.
  std::string bytes() const {
    std::string out(80, '\0');
    auto u32 = [&](uint32_t x) {
      for (int k = 0; k < 4; ++k) out += char((x >> (8 * k)) & 0xff);
    };
    u32(uint32_t(triangles.size()));
    for (const auto &t : triangles) {
      const float normal[3] = {0, 0, 1};
      for (float f : normal) {
        uint32_t x;
        std::memcpy(&x, &f, 4);
        u32(x);
      }
      for (float f : t) {
        uint32_t x;
        std::memcpy(&x, &f, 4);
        u32(x);
      }
      out += std::string(2, '\0');
    }
    return out;
  }
};

// The generated parts, each on a floor of 12 x 12 mm at z 0.
mesh floor_with(const std::function<void(mesh &)> &part) {
  mesh m;
  m.rect(0, 0, 12, 12, 0);
  part(m);
  return m;
}

std::map<std::string, mesh> &parts() {
  static std::map<std::string, mesh> all = {
      {"sphere", floor_with([](mesh &m) {
         m.field(0, 0, 12, 12, 48, [](double x, double y) {
           const double r2 = 25 - (x - 6) * (x - 6) - (y - 6) * (y - 6);
           return r2 > 0 ? std::sqrt(r2) : 0;
         });
       })},
      {"pyramid", floor_with([](mesh &m) {
         m.field(1, 1, 11, 11, 20,
                 [](double x, double y) { return 4 * (1 - std::max(std::fabs(x - 6), std::fabs(y - 6)) / 5); });
       })},
      {"step", floor_with([](mesh &m) { m.rect(0, 0, 6, 12, 3); })},
      {"wall", floor_with([](mesh &m) { m.rect(5.8f, 2, 6.2f, 10, 4); })},
      // A plate 3 mm high with a square hole of 1 mm, narrower than either tool.
      {"hole", floor_with([](mesh &m) {
         m.rect(2, 2, 5.5f, 10, 3);
         m.rect(6.5f, 2, 10, 10, 3);
         m.rect(5.5f, 2, 6.5f, 5.5f, 3);
         m.rect(5.5f, 6.5f, 6.5f, 10, 3);
       })},
      // A block 6 mm high with a pocket 4.4 mm wide, its floor at 2.5 mm: between two levels of
      // 1 mm, and only 0.83 mm wider than the rough tool and its allowance (the compensation's
      // two pixels on each side at 10 px/mm take 0.4 mm of that).
      {"pocket", floor_with([](mesh &m) {
         m.rect(0, 0, 4, 12, 6);
         m.rect(8.4f, 0, 12, 12, 6);
         m.rect(4, 0, 8.4f, 2, 6);
         m.rect(4, 10, 8.4f, 12, 6);
         m.rect(4, 2, 8.4f, 10, 2.5f);
       })},
      // A block 5 mm high with a slot 2.8 mm wide and 4 mm deep: the rough tool never enters it,
      // the finishing tool does.
      {"slot", floor_with([](mesh &m) {
         m.rect(0, 0, 4.6f, 12, 5);
         m.rect(7.4f, 0, 12, 12, 5);
         m.rect(4.6f, 0, 7.4f, 1.5f, 5);
         m.rect(4.6f, 10.5f, 7.4f, 12, 5);
         m.rect(4.6f, 1.5f, 7.4f, 10.5f, 1);
       })},
  };
  return all;
}

void quiet(const char *, double, void *) {}

// A part's height map, rendered by the test, and the job kel_part makes of it.
struct job {
  kel_vars raster;  // the height map as rendered, before padding
  kel_vars v;       // the job: padded grid, z grid, path
  kel_part_plan plan;
  kel_part_settings s;
  double top = 0;  // the part's top in the raster's heights

  // Machine z of a raster height.
  double z_of(double h) const { return h - top - s.stock_top; }
  // A sample of the test's own raster at a pixel of the padded grid: the floor outside it.
  double height(long i, long j) const {
    const long r = i - long(plan.pad), c = j - long(plan.pad);
    if (r < 0 || c < 0 || r >= long(raster.ny) || c >= long(raster.nx)) return raster.zmin;
    return raster.zmin + raster.dz * double(raster.array[r][c]) / 65535.0;
  }
  bool inside(long i, long j) const { return i >= 0 && j >= 0 && i < long(v.ny) && j < long(v.nx); }
  // The highest sample over the 3 x 3 pixels around (i, j) on the padded grid, and the tips at
  // pixel centres, each worked out once.
  mutable std::vector<double> grown_at, centre_at;
  mutable std::pair<int, double> centre_tool{-1, 0};
  double grown(long i, long j) const {
    if (grown_at.empty()) grown_at.assign(size_t(v.nx) * v.ny, NAN);
    double &memo = grown_at[size_t(i) * v.nx + size_t(j)];
    if (std::isnan(memo)) memo = grown_directly(i, j);
    return memo;
  }
  double grown_directly(long i, long j) const {
    double best = -HUGE_VAL;
    for (long a = -1; a <= 1; ++a)
      for (long b = -1; b <= 1; ++b)
        if (inside(i + a, j + b)) best = std::max(best, height(i + a, j + b));
    return best;
  }
  // The direct maximum over the grown heights, grown again: where the tip of a tool of radius
  // pixels may sit over pixel (i, j) when each pixel stands for its whole square.
  double oracle(int shape, double radius, long i, long j) const {
    double best = -HUGE_VAL;
    for (long a = -1; a <= 1; ++a)
      for (long b = -1; b <= 1; ++b)
        if (inside(i + a, j + b)) best = std::max(best, at_centre(shape, radius, i + a, j + b));
    return best;
  }
  double at_centre(int shape, double radius, long i, long j) const {
    if (centre_tool != std::make_pair(shape, radius)) {
      centre_tool = {shape, radius};
      centre_at.assign(size_t(v.nx) * v.ny, NAN);
    }
    double &memo = centre_at[size_t(i) * v.nx + size_t(j)];
    if (std::isnan(memo)) memo = centre_directly(shape, radius, i, j);
    return memo;
  }
  double centre_directly(int shape, double radius, long i, long j) const {
    const double pixel = std::min(plan.pixel[0], plan.pixel[1]);
    const long reach = long(std::floor(radius));
    double best = -HUGE_VAL;
    for (long a = -reach; a <= reach; ++a)
      for (long b = -reach; b <= reach; ++b) {
        const double d2 = double(a * a + b * b);
        if (d2 > radius * radius || !inside(i + a, j + b)) continue;
        double h = grown(i + a, j + b);
        if (shape == kel_tool_ball) h -= pixel * (radius - std::sqrt(radius * radius - d2));
        best = std::max(best, h);
      }
    return z_of(best);
  }
  double level_mm(int32_t level) const { return v.zmin + double(level) * v.dz / (double(v.nz) - 1); }
};

job make(const std::string &name, float resolution, const kel_part_settings &s) {
  const std::string file = scratch() + "/" + name + ".stl";
  write_file(file, parts().at(name).bytes());
  kel_progress_handler(quiet, nullptr);
  job j;
  j.s = s;
  j.v = init_vars();
  capture([&] { kel_read_stl(&j.v, file.c_str()); });
  kel_shade_mesh(&j.v, 1, resolution, 'z');
  j.raster = j.v;
  j.top = j.v.zmin + j.v.dz;
  j.plan = kel_part(&j.v, &s);
  return j;
}

// Every pixel a move passes, with the tip's z there: the segments' points joined by straight
// moves, sampled once per pixel along the longer axis and rounded to the nearest pixel.
struct tip {
  long x, y;
  double z;
};
std::vector<tip> moves(const job &j, uint32_t first, uint32_t count) {
  std::vector<tip> at;
  uint32_t index = 0;
  for (const kel_segment_type *s = j.v.path->first; s; s = s->next, ++index) {
    if (index < first || index >= first + count) continue;
    for (const kel_point_type *p = s->first; p; p = p->next) {
      const double x0 = p->first->value, y0 = p->first->next->value, z0 = j.level_mm(p->first->next->next->value);
      if (!p->next) {
        at.push_back({long(x0), long(y0), z0});
        break;
      }
      const kel_point_type *q = p->next;
      const double x1 = q->first->value, y1 = q->first->next->value, z1 = j.level_mm(q->first->next->next->value);
      const long n = long(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
      for (long k = 0; k < std::max(n, 1L); ++k) {
        const double t = n ? double(k) / double(n) : 0;
        at.push_back({std::lround(x0 + (x1 - x0) * t), std::lround(y0 + (y1 - y0) * t), z0 + (z1 - z0) * t});
      }
    }
  }
  return at;
}

// The largest depth by which the tips go below the oracle's surface (plus lift), 0 when never.
double gouge(const job &j, const std::vector<tip> &tips, int shape, double radius, double lift) {
  std::map<std::pair<long, long>, double> seen;
  double worst = 0;
  for (const tip &t : tips) {
    auto found = seen.find({t.y, t.x});
    const double surface = found != seen.end() ? found->second : (seen[{t.y, t.x}] = j.oracle(shape, radius, t.y, t.x));
    worst = std::max(worst, surface + lift - t.z);
  }
  return worst;
}

kel_part_settings coarse() {
  kel_part_settings s;
  s.tolerance = 0.02;
  return s;
}

TEST(PartJob, NeverCutsBelowTheCompensatedSurface) {
  struct run {
    const char *part;
    kel_tool_shape shape;
    kel_part_direction direction;
  };
  const run runs[] = {{"sphere", kel_tool_ball, kel_part_x}, {"pyramid", kel_tool_ball, kel_part_xy},
                      {"step", kel_tool_ball, kel_part_y},   {"wall", kel_tool_ball, kel_part_x},
                      {"hole", kel_tool_ball, kel_part_x},   {"step", kel_tool_flat, kel_part_x},
                      {"hole", kel_tool_flat, kel_part_xy}};
  for (const run &r : runs) {
    SCOPED_TRACE(std::string(r.part) + (r.shape == kel_tool_ball ? " ball " : " flat ") + std::to_string(r.direction));
    kel_part_settings s = coarse();
    s.finish_shape = r.shape;
    s.finish_direction = r.direction;
    s.finish_stepover = 0.3;
    s.stock_top = 0.5;
    const job j = make(r.part, 10, s);
    const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
    ASSERT_GT(j.plan.finish_count, 0u);
    ASSERT_GT(j.plan.rough_count, 0u);
    const std::vector<tip> finish = moves(j, j.plan.finish_first, j.plan.finish_count);
    const std::vector<tip> rough = moves(j, j.plan.rough_first, j.plan.rough_count);
    EXPECT_LE(gouge(j, finish, r.shape, s.finish_tool / 2 / pixel, 0), 1e-9);
    EXPECT_LE(gouge(j, rough, kel_tool_flat, s.rough_tool / 2 / pixel, s.allowance), 1e-9);
    // The finish follows the surface: no tip more than the tolerance and a z unit above it.
    double above = 0;
    for (const tip &t : finish) above = std::max(above, t.z - j.oracle(r.shape, s.finish_tool / 2 / pixel, t.y, t.x));
    EXPECT_LE(above, s.tolerance + s.z_unit + 1e-9);
  }
}

TEST(PartJob, NoGougeOnTheBundledPart) {
  kel_vars v = init_vars();
  kel_progress_handler(quiet, nullptr);
  capture([&] { kel_read_stl(&v, (std::string(KEL_SOURCE_DIR) + "/examples/part.stl").c_str()); });
  kel_shade_mesh(&v, 1, 5, 'z');
  job j;
  j.s = coarse();
  j.s.z_unit = 0.01;  // the iModela's unit
  j.raster = v;
  j.top = v.zmin + v.dz;
  j.v = v;
  j.plan = kel_part(&j.v, &j.s);
  const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
  EXPECT_LE(gouge(j, moves(j, j.plan.finish_first, j.plan.finish_count), kel_tool_ball, j.s.finish_tool / 2 / pixel, 0),
            1e-9);
  EXPECT_LE(gouge(j, moves(j, j.plan.rough_first, j.plan.rough_count), kel_tool_flat, j.s.rough_tool / 2 / pixel,
                  j.s.allowance),
            1e-9);
}

TEST(PartJob, RoughLevelsAreTheAskedOnes) {
  struct run {
    double stock_top, step, allowance;
    std::vector<double> levels;
  };
  // The wall is 4 mm high.
  const run runs[] = {{0, 1, 0.2, {-1, -2, -3, -3.8}},
                      {0, 1.5, 0, {-1.5, -3, -4}},
                      // The wall's top, 1 mm under the stock's, is a flat: roughed to the allowance over it.
                      {1, 2, 0.5, {-0.5, -2, -4, -4.5}},
                      {0, 5, 0.2, {-3.8}},
                      {0, 0.7, 0.1, {-0.7, -1.4, -2.1, -2.8, -3.5, -3.9}},
                      // A step between two units is taken to the nearer, so the levels stay whole units.
                      {0, 1.2344, 0.2, {-1.234, -2.468, -3.702, -3.8}}};
  for (const run &r : runs) {
    kel_part_settings s = coarse();
    s.stock_top = r.stock_top;
    s.step = r.step;
    s.allowance = r.allowance;
    s.finish = false;
    const job j = make("wall", 5, s);
    ASSERT_EQ(j.plan.levels.size(), r.levels.size()) << r.step;
    for (size_t k = 0; k < r.levels.size(); ++k) EXPECT_NEAR(j.plan.levels[k], r.levels[k], 1e-12) << k;
    // Every rough point lies on one of the levels, exactly on the z grid; the writers, cutting from the
    // last segment, meet them from the top down, each level's outermost contour first.
    std::vector<double> met;
    for (const kel_segment_type *seg = j.v.path->last; seg; seg = seg->previous)
      for (const kel_point_type *p = seg->first; p; p = p->next) {
        const double z = j.level_mm(p->first->next->next->value);
        if (met.empty() || std::fabs(met.back() - z) > 1e-9) met.push_back(z);
      }
    ASSERT_EQ(met.size(), r.levels.size());
    for (size_t k = 0; k < met.size(); ++k) EXPECT_NEAR(met[k], r.levels[k], 1e-9);
  }
}

TEST(PartJob, NoIslandOfStockIsLeftAtALevel) {
  const std::pair<const char *, double> runs[] = {
      {"pyramid", 0.5}, {"hole", 0.5}, {"step", 0.5}, {"pyramid", 0.9}, {"hole", 1}};
  for (const auto &[part, fraction] : runs) {
    SCOPED_TRACE(std::string(part) + " " + std::to_string(fraction));
    kel_part_settings s = coarse();
    s.finish = false;
    s.stock_top = 0.5;
    s.stepover = fraction;
    const job j = make(part, 8, s);
    const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
    const double reach = (s.rough_tool / 2 + s.allowance) / pixel, radius = s.rough_tool / 2 / pixel;
    const double stepover = s.stepover * s.rough_tool / pixel;
    const long nx = j.v.nx, ny = j.v.ny;
    std::vector<double> surface(size_t(nx * ny));
    for (long i = 0; i < ny; ++i)
      for (long jj = 0; jj < nx; ++jj) surface[size_t(i * nx + jj)] = j.oracle(kel_tool_flat, reach, i, jj);
    const std::vector<tip> all = moves(j, j.plan.rough_first, j.plan.rough_count);
    for (double level : j.plan.levels) {
      // The tool's footprint along this level's moves.
      std::vector<char> swept(size_t(nx * ny), 0);
      for (const tip &t : all) {
        if (std::fabs(t.z - level) > 1e-9) continue;
        const long r = long(radius);
        for (long a = -r; a <= r; ++a)
          for (long b = -r; b <= r; ++b)
            if (a * a + b * b <= radius * radius && t.y + a >= 0 && t.y + a < ny && t.x + b >= 0 && t.x + b < nx)
              swept[size_t((t.y + a) * nx + t.x + b)] = 1;
      }
      // Where the tool may go and went nowhere near: islands, none wider than the stepover. An
      // island pixel d pixels from the nearest pixel outside the island lies in a part of it
      // about 2 d - 1 pixels wide.
      auto island = [&](long y, long x) {
        if (y < 1 || x < 1 || y >= ny - 1 || x >= nx - 1) return false;
        const size_t at = size_t(y * nx + x);
        return !swept[at] && surface[at] + s.allowance <= level;
      };
      const long window = long(stepover) + 2;
      double widest = 0;
      for (long i = 1; i < ny - 1; ++i)
        for (long c = 1; c < nx - 1; ++c) {
          if (!island(i, c)) continue;
          double nearest = HUGE_VAL;
          for (long a = -window; a <= window; ++a)
            for (long b = -window; b <= window; ++b)
              if (!island(i + a, c + b)) nearest = std::min(nearest, std::sqrt(double(a * a + b * b)));
          widest = std::max(widest, 2 * std::min(nearest, double(window)) - 1);
        }
      EXPECT_LE(widest, stepover) << "level " << level;
    }
  }
}

// The lowest z a flat tool of radius pixels leaves over each pixel of the padded grid, cutting
// along the tips (the stock's top, 0, where it never passes): the test's own stamp of the tool.
std::vector<double> stamp(const job &j, const std::vector<tip> &tips, double radius, std::vector<double> left = {}) {
  const long nx = j.v.nx, ny = j.v.ny, r = long(radius);
  if (left.empty()) left.assign(size_t(nx * ny), 0);
  for (const tip &t : tips)
    for (long a = -r; a <= r; ++a)
      for (long b = -r; b <= r; ++b)
        if (double(a * a + b * b) <= radius * radius && t.y + a >= 0 && t.y + a < ny && t.x + b >= 0 && t.x + b < nx) {
          double &at = left[size_t((t.y + a) * nx + t.x + b)];
          at = std::min(at, t.z);
        }
  return left;
}

// The deepest level at which each pixel lies within the rough tool's reach, less a pixel, of a
// place where the tool fits with its allowance (0 where none): what the rough can clear.
std::vector<double> reachable(const job &j) {
  const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
  const double reach = (j.s.rough_tool / 2 + j.s.allowance) / pixel, radius = j.s.rough_tool / 2 / pixel - 1;
  const long nx = j.v.nx, ny = j.v.ny, r = long(radius);
  std::vector<double> best(size_t(nx * ny), 0);
  for (long i = 1; i < ny - 1; ++i)
    for (long c = 1; c < nx - 1; ++c) {
      const double fits = j.oracle(kel_tool_flat, reach, i, c) + j.s.allowance;
      double level = 0;
      for (double l : j.plan.levels)
        if (fits <= l + 1e-9) level = std::min(level, l);
      for (long a = -r; a <= r; ++a)
        for (long b = -r; b <= r; ++b)
          if (double(a * a + b * b) <= radius * radius && i + a >= 0 && i + a < ny && c + b >= 0 && c + b < nx) {
            double &at = best[size_t((i + a) * nx + c + b)];
            at = std::min(at, level);
          }
    }
  return best;
}

TEST(PartJob, RoughLevelsReachEverywhereTheToolFits) {
  struct run {
    const char *part;
    float resolution;
    double stock_top, step;
    double floor;  // a pocket's floor + allowance, or 0 for none
  };
  const run runs[] = {{"pocket", 10, 0, 1, -3.3},
                      {"pocket", 8, 0.5, 1.5, -3.8},
                      {"hole", 8, 0.5, 1, 0},
                      {"pyramid", 8, 0.5, 1, 0},
                      {"sphere", 10, 0, 1, 0}};
  for (const run &r : runs) {
    SCOPED_TRACE(r.part);
    kel_part_settings s = coarse();
    s.finish = false;
    s.stock_top = r.stock_top;
    s.step = r.step;
    const job j = make(r.part, r.resolution, s);
    const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
    const std::vector<tip> tips = moves(j, j.plan.rough_first, j.plan.rough_count);
    EXPECT_LE(gouge(j, tips, kel_tool_flat, s.rough_tool / 2 / pixel, s.allowance), 1e-9);
    const std::vector<double> left = stamp(j, tips, s.rough_tool / 2 / pixel), best = reachable(j);
    double short_by = 0;
    for (size_t k = 0; k < left.size(); ++k) short_by = std::max(short_by, left[k] - best[k]);
    EXPECT_LE(short_by, 1e-9);
    if (r.floor == 0) continue;
    // The pocket's floor has its level, and the middle of the floor is roughed down to it.
    // (The floor's height in the 16-bit map is within a z unit of the mesh's.)
    const auto level = std::find_if(j.plan.levels.begin(), j.plan.levels.end(),
                                    [&](double l) { return std::fabs(l - r.floor) <= s.z_unit; });
    ASSERT_NE(level, j.plan.levels.end());
    const long row = long(j.plan.pad) + long(std::lround(6 * r.resolution)), column = row;
    EXPECT_NEAR(left[size_t(row * long(j.v.nx) + column)], *level, 1e-9);
  }
}

// The depth the finish must dig, as the test stamps the tools: what the rough (and the rest)
// leave over the surface the finish leaves, where a flat mill of the rest's diameter could have
// gone lower keeping the allowance (within a pixel of its reach): so neither the allowance beside
// the walls nor the corners the round tool never reaches count.
struct dig {
  double worst = 0, area = 0;  // mm, and mm^2 where more than 3 mm is left
};
dig finish_dig(const job &j, bool with_rest) {
  const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
  const double rest = (j.s.rest_tool > 0 ? j.s.rest_tool : j.s.finish_tool) / 2 / pixel;
  std::vector<double> left = stamp(j, moves(j, j.plan.rough_first, j.plan.rough_count), j.s.rough_tool / 2 / pixel);
  if (with_rest) left = stamp(j, moves(j, j.plan.rest_first, j.plan.rest_count), rest, left);
  const long nx = j.v.nx, ny = j.v.ny;
  // The ball's lowest over each pixel along the finish.
  const double ball = j.s.finish_tool / 2 / pixel;
  std::vector<double> finished(size_t(nx * ny), HUGE_VAL);
  for (const tip &t : moves(j, j.plan.finish_first, j.plan.finish_count))
    for (long a = -long(ball); a <= long(ball); ++a)
      for (long b = -long(ball); b <= long(ball); ++b) {
        const double d2 = double(a * a + b * b);
        if (d2 > ball * ball || t.y + a < 0 || t.y + a >= ny || t.x + b < 0 || t.x + b >= nx) continue;
        double &at = finished[size_t((t.y + a) * nx + t.x + b)];
        at = std::min(at, t.z + pixel * (ball - std::sqrt(ball * ball - d2)));
      }
  // The lowest a flat mill of the rest's diameter reaches over each pixel keeping the allowance.
  std::vector<double> fits(size_t(nx * ny)), reach(size_t(nx * ny), 0);
  for (long i = 0; i < ny; ++i)
    for (long c = 0; c < nx; ++c)
      fits[size_t(i * nx + c)] = j.oracle(kel_tool_flat, rest + j.s.allowance / pixel, i, c) + j.s.allowance;
  const double r = rest - 1;
  for (long i = 0; i < ny; ++i)
    for (long c = 0; c < nx; ++c)
      for (long a = -long(r); a <= long(r); ++a)
        for (long b = -long(r); b <= long(r); ++b)
          if (double(a * a + b * b) <= r * r && i + a >= 0 && i + a < ny && c + b >= 0 && c + b < nx) {
            double &at = reach[size_t((i + a) * nx + c + b)];
            at = std::min(at, fits[size_t(i * nx + c)]);
          }
  dig d;
  for (size_t at = 0; at < left.size(); ++at) {
    const double depth = left[at] - std::max(finished[at], reach[at]);
    d.worst = std::max(d.worst, depth);
    if (depth > 3) d.area += pixel * pixel;
  }
  return d;
}

TEST(PartJob, TheRestRoughLeavesTheFinishNoMoreThanItsDepth) {
  kel_part_settings s = coarse();
  s.rest = false;
  const job without = make("slot", 10, s);
  EXPECT_EQ(without.plan.rest_count, 0u);
  // The rough cannot enter the slot: it leaves its whole depth, 3.8 mm, over some 13 mm^2.
  const dig before = finish_dig(without, false);
  EXPECT_GT(before.worst, 3);
  EXPECT_GT(before.area, 10);
  // The defaults (a third of the finishing tool, with the finishing tool), and a given depth and tool.
  for (const auto &[depth, tool] : {std::pair<double, double>{0, 0}, {0.3, 0}, {0.3, 1.2}}) {
    SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(tool));
    s.rest = true;
    s.rest_depth = depth;
    s.rest_tool = tool;
    const job j = make("slot", 10, s);
    ASSERT_GT(j.plan.rest_count, 0u);
    EXPECT_EQ(j.plan.rest_first, j.plan.finish_first + j.plan.finish_count);
    EXPECT_EQ(j.plan.rough_first, j.plan.rest_first + j.plan.rest_count);
    EXPECT_DOUBLE_EQ(j.plan.rest_depth, depth > 0 ? depth : s.finish_tool / 3);
    EXPECT_DOUBLE_EQ(j.plan.rest_tool, tool > 0 ? tool : s.finish_tool);
    const double pixel = std::min(j.plan.pixel[0], j.plan.pixel[1]);
    EXPECT_LE(gouge(j, moves(j, j.plan.rest_first, j.plan.rest_count), kel_tool_flat, j.plan.rest_tool / 2 / pixel,
                    s.allowance),
              1e-9);
    const dig after = finish_dig(j, true);
    EXPECT_LE(after.worst, j.plan.rest_depth + 1e-9);
    EXPECT_EQ(after.area, 0);
    // The rest comes after the rough's stages and before the finish's, each level from the top.
    const uint32_t rough_last = *std::max_element(j.plan.stage.begin() + j.plan.rough_first, j.plan.stage.end());
    const auto rest = j.plan.stage.begin() + j.plan.rest_first;
    EXPECT_GT(*std::min_element(rest, rest + j.plan.rest_count), rough_last);
    EXPECT_LT(*std::max_element(rest, rest + j.plan.rest_count), j.plan.stage[j.plan.finish_first]);
    ASSERT_FALSE(j.plan.rest_levels.empty());
    EXPECT_TRUE(std::is_sorted(j.plan.rest_levels.rbegin(), j.plan.rest_levels.rend()));
  }
}

// The scallop between two finishing lines over a sphere, in its cross-section through the centre:
// the ball's centres lie on the sphere of radius + ball, at positions u1 and u2 across the lines; the
// cusp is where the two balls meet, and its height is measured above the sphere below it.
double scallop(double sphere, double ball, double u1, double u2) {
  const double c = sphere + ball;
  const double a[2] = {u1, std::sqrt(c * c - u1 * u1)}, b[2] = {u2, std::sqrt(c * c - u2 * u2)};
  const double m[2] = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2};
  const double half = std::hypot(b[0] - a[0], b[1] - a[1]) / 2, h = std::sqrt(ball * ball - half * half);
  // The lower meeting point, on the bisector away from the balls' centres' side above.
  const double n[2] = {(b[1] - a[1]) / (2 * half), -(b[0] - a[0]) / (2 * half)};
  const double p[2] = {m[0] + (n[1] < 0 ? 1 : -1) * h * n[0], m[1] + (n[1] < 0 ? 1 : -1) * h * n[1]};
  return p[1] - std::sqrt(sphere * sphere - p[0] * p[0]);
}

TEST(PartJob, ScallopsOnTheSphereMatchTheirAnalyticHeight) {
  // The sphere again, finer, for a faithful surface near its top.
  mesh m = floor_with([](mesh &f) {
    f.field(0, 0, 12, 12, 240, [](double x, double y) {
      const double r2 = 25 - (x - 6) * (x - 6) - (y - 6) * (y - 6);
      return r2 > 0 ? std::sqrt(r2) : 0;
    });
  });
  parts()["fine sphere"] = m;
  for (double stepover : {0.4, 0.6}) {
    SCOPED_TRACE(stepover);
    kel_part_settings s;
    s.rough = false;
    s.finish_stepover = stepover;
    s.tolerance = 0.0005;
    const job j = make("fine sphere", 20, s);
    const double ball = s.finish_tool / 2, px = j.plan.pixel[0], py = j.plan.pixel[1];
    // Pixel centres in mm on the job's grid, the sphere's centre at (6, 6) of the mesh.
    auto x_mm = [&](long c) { return j.v.xmin + double(c) * px; };
    auto y_mm = [&](long r) { return j.v.ymin + double(long(j.v.ny) - 1 - r) * py; };
    const std::vector<tip> tips = moves(j, j.plan.finish_first, j.plan.finish_count);
    // The surface the ball leaves over a band across the lines near the top: the lowest of the ball
    // over each pixel, measured above the height map.
    double measured = 0;
    std::vector<long> rows;
    for (const tip &t : tips)
      if (std::fabs(x_mm(t.x) - 6) < 0.05 && std::fabs(y_mm(t.y) - 6) < 1.5) rows.push_back(t.y);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    ASSERT_GE(rows.size(), 3u);
    for (long r = rows.front(); r <= rows.back(); ++r)
      for (long c = 0; c < long(j.v.nx); ++c) {
        if (std::fabs(x_mm(c) - 6) > 0.3) continue;
        double lowest = HUGE_VAL;
        for (const tip &t : tips) {
          const double dx = (t.x - c) * px, dy = (t.y - r) * py, d2 = dx * dx + dy * dy;
          if (d2 <= ball * ball) lowest = std::min(lowest, t.z + ball - std::sqrt(ball * ball - d2));
        }
        measured = std::max(measured, lowest - j.z_of(j.height(r, c)));
      }
    double analytic = 0;
    for (size_t k = 0; k + 1 < rows.size(); ++k)
      analytic = std::max(analytic, scallop(5, ball, y_mm(rows[k]) - 6, y_mm(rows[k + 1]) - 6));
    // Each pixel standing for its square lifts the tips by at most the surface's rise over a
    // pixel before the compensation and again after it.
    double rise = 0;
    const long reach = long(std::ceil(ball / px)) + 1;
    for (long r = rows.front() - reach; r <= rows.back() + reach; ++r)
      for (long c = 0; c < long(j.v.nx); ++c)
        if (std::fabs(x_mm(c) - 6) <= 0.3 + ball + px) rise = std::max(rise, j.grown(r, c) - j.height(r, c));
    EXPECT_GE(measured, 0.9 * analytic) << "lines " << j.plan.line_pixels << " px apart";
    EXPECT_LE(measured, 1.1 * analytic + 2 * rise) << "lines " << j.plan.line_pixels << " px apart";
  }
}

TEST(PartJob, RefusesSettingsBeforeAnythingChanges) {
  struct run {
    std::function<void(kel_part_settings &)> set;
    const char *line;
  };
  const run runs[] = {
      {[](kel_part_settings &s) { s.step = 0; },
       "kel: oops -- part job: step must be a finite step above 0 mm, not 0\n"},
      {[](kel_part_settings &s) { s.stepover = 1.5; },
       "kel: oops -- part job: stepover must be above 0 and at most 1, not 1.5\n"},
      {[](kel_part_settings &s) { s.finish_shape = kel_tool_shape(2); },
       "kel: oops -- part job: finish_shape must be flat (0) or ball (1), not 2\n"},
      {[](kel_part_settings &s) { s.rough = s.finish = false; },
       "kel: oops -- part job: no phase to make (rough and finish both off)\n"},
  };
  for (const run &r : runs) {
    kel_part_settings s;
    r.set(s);
    kel_vars v = init_vars();
    const std::string file = scratch() + "/step.stl";
    write_file(file, parts().at("step").bytes());
    capture([&] { kel_read_stl(&v, file.c_str()); });
    kel_shade_mesh(&v, 1, 2, 'z');
    const uint32_t nx = v.nx;
    EXPECT_EQ(fails([&] { kel_part(&v, &s); }), r.line);
    EXPECT_EQ(v.nx, nx);
  }
}

// A floor leaves a web under the part: no phase cuts below it, and the rough goes down to it
// (the allowance over it when that is thicker).
TEST(PartJob, TheFloorLeavesAWebUnderThePart) {
  for (double floor : {0.1, 1.5}) {
    SCOPED_TRACE(floor);
    kel_part_settings s = coarse();
    s.floor = floor;
    s.stock_top = 0.5;
    const job j = make("slot", 8, s);
    EXPECT_NEAR(j.plan.floor, j.plan.bottom + floor, 1e-12);
    EXPECT_NEAR(j.plan.levels.back(), j.plan.bottom + std::max(floor, s.allowance), 1e-9);
    double lowest = HUGE_VAL;
    for (const tip &t : moves(j, 0, uint32_t(j.plan.stage.size()))) lowest = std::min(lowest, t.z);
    EXPECT_NEAR(lowest, j.plan.bottom + floor, 1e-9);
  }
}

// Tabs bridge the part's outline to the stock around it: no tool comes down over a tab below its
// top, while between the tabs the finish cuts down to the floor.
TEST(PartJob, TabsHoldThePartAtItsOutline) {
  kel_part_settings s = coarse();
  s.tabs = 4;
  s.stock_top = 0.5;
  const job j = make("pyramid", 8, s);
  EXPECT_EQ(j.plan.tabs, 4u);
  EXPECT_NEAR(j.plan.tab_top, j.plan.bottom + s.tab_height, 1e-9);
  const double px = j.plan.pixel[0], py = j.plan.pixel[1], pixel = std::min(px, py);
  // A point of the mesh's plane (mm) on the padded grid (pixels, row 0 at the top).
  auto at = [&](double x, double y) {
    return std::pair<double, double>{(x - j.v.xmin) / px, (j.v.ymin + double(j.v.ny - 1) * py - y) / py};
  };
  struct phase {
    uint32_t first, count;
    double radius;
  };
  const phase phases[] = {{j.plan.rough_first, j.plan.rough_count, s.rough_tool / 2 / pixel},
                          {j.plan.rest_first, j.plan.rest_count, j.plan.rest_tool / 2 / pixel},
                          {j.plan.finish_first, j.plan.finish_count, s.finish_tool / 2 / pixel}};
  // The pyramid stands on 1 to 11 mm in x and y: half a millimetre outside it, on the tabs.
  for (const auto &[x, y] : {std::pair<double, double>{11.5, 6}, {6, 11.5}, {0.5, 6}, {6, 0.5}}) {
    SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
    const auto [c, r] = at(x, y);
    double lowest = HUGE_VAL;
    for (const phase &ph : phases)
      for (const tip &t : moves(j, ph.first, ph.count))
        if (std::hypot(double(t.x) - c, double(t.y) - r) <= ph.radius) lowest = std::min(lowest, t.z);
    EXPECT_GE(lowest, j.plan.tab_top - 1e-9);
  }
  // Between them the finish's ball comes down to the floor.
  const double ball = s.finish_tool / 2 / pixel;
  for (const auto &[x, y] : {std::pair<double, double>{11.5, 11.5}, {0.5, 0.5}}) {
    const auto [c, r] = at(x, y);
    double lowest = HUGE_VAL;
    for (const tip &t : moves(j, j.plan.finish_first, j.plan.finish_count)) {
      const double d = std::hypot(double(t.x) - c, double(t.y) - r);
      if (d <= ball) lowest = std::min(lowest, t.z + pixel * (ball - std::sqrt(ball * ball - d * d)));
    }
    EXPECT_LE(lowest, j.plan.bottom + 0.05) << x << ", " << y;
  }
}

// A raster whose sizes kel_part cannot take is refused with one line before anything changes,
// and before any buffer of its size is made; the memory limit holds for the planner's buffers.
TEST(PartJob, RefusesSizesItCannotTake) {
  struct run {
    std::function<void(kel_vars &, kel_part_settings &)> set;
    const char *line;
  };
  const run runs[] = {
      {[](kel_vars &v, kel_part_settings &) {
         v.nx = 4000000000u;
         v.dx = 1e8;
       },
       "kel: oops -- part job: 4e+09 x 636 pixels with the room around the part, more than 2147483647: give a "
       "lower resolution\n"},
      {[](kel_vars &v, kel_part_settings &) { v.dx = 0; },
       "kel: oops -- part job: the height raster spans 0 x 12 mm from 0, 0 and 3 mm from 0: give finite sizes "
       "above 0\n"},
      {[](kel_vars &v, kel_part_settings &) { v.dy = HUGE_VAL; },
       "kel: oops -- part job: the height raster spans 12 x inf mm from 0, 0 and 3 mm from 0: give finite sizes "
       "above 0\n"},
      {[](kel_vars &v, kel_part_settings &) { v.zmin = NAN; },
       "kel: oops -- part job: the height raster spans 12 x 12 mm from 0, 0 and 3 mm from nan: give finite "
       "sizes above 0\n"},
      {[](kel_vars &v, kel_part_settings &) { v.dz = 1e30; },
       "kel: oops -- part job: the part's depth and the stock's top, 1e+30 mm, is more than 2147483647 z units "
       "of 0.001 mm\n"},
      {[](kel_vars &v, kel_part_settings &s) {
         v.dz = 1e6;
         s.step = 0.001;
       },
       "kel: oops -- part job: 1e+09 rough levels over 480 x 480 pixels are too many: give a larger --step or a "
       "lower resolution\n"},
      {[](kel_vars &, kel_part_settings &) { kel_memory_limit(double(16 << 20)); },
       "kel: oops -- the part job on 636 x 636 pixels needs 27 MiB, more than the memory limit of 16 MiB\n"},
  };
  for (const run &r : runs) {
    SCOPED_TRACE(r.line);
    kel_vars v = init_vars();
    const std::string file = scratch() + "/step.stl";
    write_file(file, parts().at("step").bytes());
    capture([&] { kel_read_stl(&v, file.c_str()); });
    kel_shade_mesh(&v, 1, 40, 'z');
    kel_part_settings s = coarse();
    r.set(v, s);
    const uint32_t nx = v.nx;
    uint32_t **array = v.array;
    EXPECT_EQ(fails([&] { kel_part(&v, &s); }), r.line);
    kel_memory_limit(0);
    EXPECT_EQ(v.nx, nx);
    EXPECT_EQ(v.array, array);
  }
  // Settings far out of proportion to the raster are taken, not run into overflow: finishing
  // lines wider apart than the raster, contours nearer than a pixel.
  kel_part_settings s = coarse();
  s.finish_stepover = 1e300;
  s.stepover = 1e-300;
  const job j = make("step", 5, s);
  EXPECT_GT(j.plan.rough_count, 0u);
  EXPECT_EQ(j.plan.finish_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// kel mill part.stl
// ---------------------------------------------------------------------------------------------

std::string bundled() { return std::string(KEL_SOURCE_DIR) + "/examples/part.stl"; }

TEST(PartCommand, ReportsBothPhasesAndTheStock) {
  const std::string dir = scratch();
  const split r =
      run_kel({"mill", bundled(), dir + "/part.rml", "--resolution", "5", "--origin", "4,4", "--stock-top", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "wrote " + dir + "/part-rough.rml and " + dir +
          "/part-finish.rml for the iModela (0.01 mm per unit)\n"
          "   part: 24.00 x 24.00 x 8.00 mm, a height map of 120 x 120 px at 5 px/mm seen along z\n"
          "   stock: 38.00 x 38.00 x 8.50 mm, its front left corner at the origin, its top at z 0, the part's top "
          "at -0.500 mm, its box from (11.00, 11.00) to (35.00, 35.00) mm\n"
          "   rough: 3.175 mm flat end mill, 11 levels of 1.000 mm from -0.300 to -8.300 mm, allowance 0.200 mm\n"
          "      segments: 80, points: 4483, cutting: 4383.1 mm, travel: 758.2 mm, time: 1475 s (24 min 35 s)\n"
          "   rest: none needed\n"
          "   finish: 1.5875 mm ball end mill along x, lines 0.200 mm apart, tolerance 0.010 mm\n"
          "      segments: 1, points: 4782, cutting: 5339.7 mm, travel: 28.0 mm, time: 1349 s (22 min 29 s)\n"
          "   tool change to the 1.5875 mm ball end mill for " +
          dir +
          "/part-finish.rml: zero it on the stock's top at X 5.588 Y 5.588, which the rough leaves uncut\n"
          "   extent: x 8.10 to 37.90 mm, y 8.10 to 37.90 mm, z -8.500 to -0.300 mm\n"
          "   estimated time: 2824 s (47 min 04 s) at 4.0 mm/s\n"
          "   travel: 1340.6 mm in the stored order, 786.2 mm ordered\n");
  // A file for each tool, none by the output's own name.
  EXPECT_FALSE(exists(dir + "/part.rml"));
  for (const char *file : {"/part-rough.rml", "/part-finish.rml"}) EXPECT_TRUE(exists(dir + file)) << file;
  // Mesh units of half a mm make a part of half the size.
  const split half = run_kel(
      {"mill", bundled(), dir + "/half.rml", "--resolution", "5", "--origin", "4,4", "--scale", "0.5", "--rough-only"});
  ASSERT_EQ(half.status, 0) << half.err;
  EXPECT_TRUE(has(half.out, "   part: 12.00 x 12.00 x 4.00 mm, a height map of 60 x 60 px at 5 px/mm seen along z\n"))
      << half.out;
}

// What holds the part has its line: the tabs left and their size, the web under it.
TEST(PartCommand, ReportsWhatHoldsThePart) {
  const std::string dir = scratch();
  const struct {
    std::vector<std::string> args;
    std::string holding, floor;  // the lines, or empty for none
  } cases[] = {
      {{}, "", ""},
      {{"--tabs", "4"}, "   holding: 4 tabs of 3.00 x 0.50 mm\n", ""},
      {{"--tabs", "1", "--tab-width", "2", "--tab-height", "1", "--floor", "0.5"},
       "   holding: 1 tab of 2.00 x 1.00 mm\n",
       "   floor: 0.50 mm left under the part\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"mill", bundled(), dir + "/h.nc", "--machine", "grbl", "--resolution", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each after the finish's figures, before the tool change; none where not asked.
    const size_t finish = r.out.find("   finish: "), change = r.out.find("   tool change to ");
    ASSERT_LT(finish, change);
    for (const auto &line : {std::make_pair("   holding: ", c.holding), std::make_pair("   floor: ", c.floor)}) {
      const size_t at = r.out.find(line.second.empty() ? line.first : line.second);
      if (line.second.empty()) {
        EXPECT_EQ(at, std::string::npos) << r.out;
      } else {
        EXPECT_TRUE(at > finish && at < change) << r.out;
      }
    }
  }
}

// The z values of an RML file's moves, in machine units.
std::vector<long> rml_z(const std::string &text) {
  std::vector<long> z;
  for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 1)) {
    const size_t end = text.find(';', at);
    const std::string move = text.substr(at + 1, end - at - 1);
    const size_t comma = move.rfind(',');
    if (comma != std::string::npos) z.push_back(std::stol(move.substr(comma + 1)));
  }
  return z;
}

TEST(PartCommand, WritesTheLevelsExactlyAndEachPhaseAlone) {
  const std::string dir = scratch();
  const std::vector<std::string> common = {"--resolution", "4", "--origin", "4,4", "--stock-top", "0.5"};
  auto mill = [&](const std::string &out, std::vector<std::string> more) {
    std::vector<std::string> args = {"mill", bundled(), dir + "/" + out};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), more.begin(), more.end());
    return run_kel(args);
  };
  const split rough = mill("rough.rml", {"--rough-only"});
  ASSERT_EQ(rough.status, 0) << rough.err;
  EXPECT_TRUE(has(rough.out, "   rough: ")) << rough.out;
  EXPECT_FALSE(has(rough.out, "   finish: ")) << rough.out;
  std::vector<long> z = rml_z(read_file(dir + "/rough.rml"));
  // Ordered for short travel, the cuts still go down level by level.
  std::vector<long> cuts;
  std::copy_if(z.begin(), z.end(), std::back_inserter(cuts), [](long at) { return at != 100; });
  EXPECT_TRUE(std::is_sorted(cuts.rbegin(), cuts.rend()));
  std::sort(z.begin(), z.end());
  z.erase(std::unique(z.begin(), z.end()), z.end());
  // Cuts at the levels (among them the flats of the part's top and ledge, at the allowance over
  // them: the ledge's a unit higher, as its height map rounds up), travel at the machine's travel
  // height (1 mm).
  EXPECT_EQ(z, (std::vector<long>{-830, -800, -700, -629, -600, -500, -400, -300, -200, -100, -30, 100}));

  const split finish = mill("finish.rml", {"--finish-only"});
  ASSERT_EQ(finish.status, 0) << finish.err;
  EXPECT_FALSE(has(finish.out, "   rough: ")) << finish.out;
  EXPECT_TRUE(has(finish.out, "   finish: ")) << finish.out;
  z = rml_z(read_file(dir + "/finish.rml"));
  // The part's top 0.5 mm under the stock's, its floor at -8.5 mm.
  EXPECT_EQ(*std::min_element(z.begin(), z.end()), -850);
  EXPECT_GE(*std::max_element(z.begin(), z.end() - 1), -850);
  EXPECT_LE(*std::max_element(z.begin() + 1, z.end() - 1), -50);

  // The same job on a G-code machine and as a .path, which kel preview draws in the oblique view.
  const split gcode = mill("part.nc", {"--machine", "grbl"});
  ASSERT_EQ(gcode.status, 0) << gcode.err;
  EXPECT_TRUE(has(gcode.out, "(G-code, mm)")) << gcode.out;
  const split path = mill("part.path", {"--preview", dir + "/job.png", "--surface", dir + "/surface.png"});
  ASSERT_EQ(path.status, 0) << path.err;
  EXPECT_TRUE(has(path.out, "   preview: " + dir + "/job.png\n   surface: " + dir + "/surface.png\n")) << path.out;
  const kel_vars v = read_path(dir + "/part.path");
  EXPECT_EQ(v.path->dof, 3);
  EXPECT_NEAR(v.zmin, -8.5, 1e-9);
  const split oblique = run_kel({"preview", dir + "/part.path", dir + "/oblique.png", "--oblique"});
  EXPECT_EQ(oblique.status, 0) << oblique.err;
  for (const char *png : {"/job.png", "/surface.png", "/oblique.png"}) EXPECT_TRUE(exists(dir + png)) << png;
}

// The lower height of the RML header is the deepest move, also where the part's floor falls
// between two machine units (at 1.001 the floor is at -8.008 mm, the MDX-20's unit 0.025 mm);
// one rough level is reported as one.
TEST(PartCommand, TheHeaderDepthIsTheDeepestMove) {
  const std::string dir = scratch();
  for (const char *scale : {"1", "1.001"}) {
    SCOPED_TRACE(scale);
    const split r = run_kel({"mill", bundled(), dir + "/part.rml", "--resolution", "4", "--origin", "4,4", "--machine",
                             "mdx-20", "--scale", scale});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each tool's file on its own: the rough's deepest level, the finish's floor.
    for (const auto &[file, deepest] :
         {std::pair<const char *, long>{"/part-rough.rml", -312}, {"/part-finish.rml", -320}}) {
      SCOPED_TRACE(file);
      const std::string rml = read_file(dir + file);
      const size_t pz = rml.find("!PZ");
      ASSERT_NE(pz, std::string::npos);
      const long lower = std::stol(rml.substr(pz + 3));
      std::vector<long> z = rml_z(rml.substr(rml.find(';', pz)));
      ASSERT_FALSE(z.empty());
      EXPECT_EQ(lower, *std::min_element(z.begin(), z.end()));
      EXPECT_EQ(lower, deepest);
    }
  }
  // The wall has no flat between its top and its floor (the bundled part's ledge would add one).
  write_file(dir + "/wall.stl", parts().at("wall").bytes());
  const split one = run_kel({"mill", dir + "/wall.stl", dir + "/one.rml", "--resolution", "4", "--origin", "4,4",
                             "--step", "10", "--rough-only"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(has(one.out, "   rough: 3.175 mm flat end mill, 1 level of 4.000 mm from -3.800 to -3.800 mm"))
      << one.out;
}

TEST(PartCommand, TheFinishedSurfaceNeverLiesBelowTheMesh) {
  const std::string dir = scratch();
  const split mill = run_kel({"mill", bundled(), dir + "/part.rml", "--resolution", "5", "--origin", "4,4",
                              "--finish-only", "--surface", dir + "/surface.png"});
  ASSERT_EQ(mill.status, 0) << mill.err;
  ASSERT_EQ(run_kel({"heightmap", bundled(), dir + "/mesh.png", "--resolution", "5"}).status, 0);
  kel_vars surface = init_vars(), part = init_vars();
  capture([&] {
    kel_read_png(&surface, (dir + "/surface.png").c_str());
    kel_png_array(&surface);
    kel_read_png(&part, (dir + "/mesh.png").c_str());
    kel_png_array(&part);
  });
  ASSERT_EQ(surface.bit_depth, 16u);
  ASSERT_GT(surface.nx, part.nx);
  const uint32_t pad = (surface.nx - part.nx) / 2;
  ASSERT_EQ(surface.ny, part.ny + 2 * pad);
  // Both on the mesh's scale: the surface the ball leaves lies on or above the mesh everywhere
  // (to a level of 16 bits for the two roundings), and meets it on the dome's top.
  long below = 0, touching = 0;
  for (uint32_t i = 0; i < part.ny; ++i)
    for (uint32_t j = 0; j < part.nx; ++j) {
      const long left = long(surface.array[i + pad][j + pad]), mesh = long(part.array[i][j]);
      below = std::max(below, mesh - left);
      if (mesh > 60000 && left - mesh <= 20) ++touching;
    }
  EXPECT_LE(below, 1);
  EXPECT_GT(touching, 0);
}

// A number of the job's extent, which the height map's grid decides.
const std::string number = "-?[0-9]+\\.[0-9]+";

// Every limit of the machine in one refusal: the job's size and place against the work area and
// its z travel, with the installed machines that hold it where it is too large, or the origin
// that fits where only its place is wrong; --force writes it with the same line as a notice.
TEST(PartCommand, ChecksTheJobAgainstTheMachineAllAtOnce) {
  const std::string dir = scratch();
  const std::string needs = "kel: oops -- the job needs " + number + " x " + number + " x ";
  const std::string extent = " mm \\(x " + number + " to " + number + ", y " + number + " to " + number + ", z ";
  const struct {
    std::vector<std::string> args;
    std::string pattern;
  } cases[] = {
      {{"--stock-top", "20"},
       needs + "29\\.0" + extent +
           "-28\\.000 to 1\\.000 mm\\); the iModela gives 86 x 55 x 26 mm: too deep by 3\\.0 mm; the GRBL router "
           "gives 300 x 180 x 45 mm: --machine grbl; the LinuxCNC mill gives 400 x 300 x 100 mm: --machine linuxcnc; "
           "the Modela MDX-15 gives 152\\.4 x 101\\.6 x 60\\.5 mm: --machine mdx-15; the Modela MDX-20 gives 203\\.2 x "
           "152\\.4 x 60\\.5 mm: --machine mdx-20 \\(--force to write anyway\\)\n"},
      // Too deep and outside: both, and the origin that would place it.
      {{"--stock-top", "20", "--origin", "70,0"},
       needs + "29\\.0" + extent +
           "-28\\.000 to 1\\.000 mm\\); the iModela gives 86 x 55 x 26 mm: too deep by 3\\.0 mm, placed outside its "
           "work area; the GRBL router .*: --machine mdx-20 \\(--origin " +
           number + ",0 would fit it; --force to write anyway\\)\n"},
      // Three times the size: too wide in y for the iModela's 55 mm, and too deep.
      {{"--scale", "3", "--stock-top", "2"},
       needs + "27\\.0" + extent + "-26\\.000 to 1\\.000 mm\\); the iModela gives 86 x 55 x 26 mm: too wide by " +
           number + " mm in y, too deep by 1\\.0 mm; the GRBL router .* \\(--force to write anyway\\)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"mill", bundled(), dir + "/a.rml", "--resolution", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.pattern))) << r.err;
    EXPECT_TRUE(list_dir(dir).empty());
  }
  // The origin suggested places the job, as it would be written there.
  const split outside = run_kel({"mill", bundled(), dir + "/a.rml", "--resolution", "4", "--origin", "70,0"});
  const std::smatch at = [&] {
    std::smatch m;
    std::regex_search(outside.err, m, std::regex("--origin (" + number + "),0 would fit it"));
    return m;
  }();
  ASSERT_EQ(at.size(), 2u) << outside.err;
  EXPECT_EQ(run_kel({"mill", bundled(), dir + "/a.rml", "--resolution", "4", "--origin", at[1].str() + ",0"}).status,
            0);
  const split forced =
      run_kel({"mill", bundled(), dir + "/b.rml", "--resolution", "4", "--stock-top", "20", "--force", "-q"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(has(forced.err, "too deep by 3.0 mm; ")) << forced.err;
  EXPECT_TRUE(has(forced.err, "; writing anyway (--force)\n")) << forced.err;
}

// The block: the part centred in it, its front left corner at the origin; by default large
// enough that no cut leaves it (so no cut goes below x or y 0), and a block given must hold the
// part's box.
TEST(PartCommand, ThePartLiesCentredInItsStock) {
  const std::string dir = scratch();
  struct box {
    double stock[3], from[2], to[2];
  };
  auto placed = [](const std::string &out) {
    box b{};
    const size_t at = out.find("   stock: ");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(sscanf(out.c_str() + at,
                     "   stock: %lf x %lf x %lf mm, its front left corner at the origin, its top at z 0, the part's "
                     "top at %*f mm, its box from (%lf, %lf) to (%lf, %lf) mm",
                     &b.stock[0], &b.stock[1], &b.stock[2], &b.from[0], &b.from[1], &b.to[0], &b.to[1]),
              7)
        << out;
    return b;
  };
  auto extent = [](const std::string &out, double low[2], double high[2]) {
    const size_t at = out.find("   extent: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(
        sscanf(out.c_str() + at, "   extent: x %lf to %lf mm, y %lf to %lf mm", &low[0], &high[0], &low[1], &high[1]),
        4);
  };
  const struct {
    std::vector<std::string> args;
    double origin[2];
    std::optional<std::array<double, 3>> stock;
  } cases[] = {
      {{}, {0, 0}, std::nullopt},
      {{"--origin", "5,-2", "--stock-top", "1"}, {5, -2}, std::nullopt},
      {{"--stock", "60,30,12"}, {0, 0}, std::array<double, 3>{60, 30, 12}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    std::vector<std::string> args = {"mill", bundled(),      dir + "/p.nc", "--machine",
                                     "grbl", "--resolution", "4",           "--force"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const box b = placed(r.out);
    double low[2], high[2];
    extent(r.out, low, high);
    for (int k = 0; k < 2; ++k) {
      // The part's box 24 mm wide, centred; every cut inside the block by default.
      EXPECT_NEAR(b.to[k] - b.from[k], 24, 0.01);
      EXPECT_NEAR(b.from[k] - c.origin[k], (b.stock[k] - 24) / 2, 0.01);
      if (!c.stock) {
        EXPECT_GE(low[k], c.origin[k]) << k;
        EXPECT_LE(high[k], c.origin[k] + b.stock[k]) << k;
      }
    }
    if (c.stock) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.stock[k], (*c.stock)[k], 0.01);
    } else {
      EXPECT_NEAR(b.stock[2], 8 + (c.args.empty() ? 0 : 1), 0.01);
    }
  }
  const split small = run_kel({"mill", bundled(), dir + "/s.nc", "--machine", "grbl", "--stock", "30,20,8.5",
                               "--stock-top", "0.5", "--resolution", "4"});
  EXPECT_EQ(small.status, 255);
  EXPECT_EQ(small.err,
            "kel: oops -- the stock 30 x 20 x 8.5 mm does not hold the part: it needs at least 24 x 24 x 8.5 mm (the "
            "part's box, its top 0.5 mm under the stock's)\n");
  EXPECT_FALSE(exists(dir + "/s.nc"));
  // A stock no wider than the part: the rough cuts its every corner, so the second tool is
  // zeroed on the machine bed, the stock's thickness below its top.
  const split tight = run_kel({"mill", bundled(), dir + "/t.nc", "--machine", "grbl", "--stock-margin", "0", "--origin",
                               "5,5", "--stock-top", "1", "--resolution", "4"});
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_TRUE(has(tight.out,
                  "   tool change to the 1.5875 mm ball end mill (T2): zero it on the machine bed as Z -9, "
                  "the stock's thickness below its top\n"))
      << tight.out;
  // The program's message says the same, over lines within the GRBL's 80 characters.
  std::string message;
  std::istringstream nc(read_file(dir + "/t.nc"));
  for (std::string line; std::getline(nc, line);)
    if (line.rfind("(MSG, ", 0) == 0) message += (message.empty() ? "" : " ") + line.substr(6, line.size() - 7);
  EXPECT_EQ(message,
            "change to tool 2, the 1.5875 mm ball end mill; zero it on the machine bed as Z -9, the stock's thickness "
            "below its top; then resume");
}

// Every cut deeper below the stock's top than the flute is refused, by phase and level.
TEST(PartCommand, NoCutDeeperThanTheFlute) {
  const std::string dir = scratch();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--flute", "6"},
       "the tools' 6 mm flute (--flute) reaches 6 mm below the stock's top, but the rough's 2 levels from -7.000 to "
       "-7.800 mm and the finish down to -8.000 mm cut deeper"},
      {{"--flute", "7.9"},
       "the tools' 7.9 mm flute (--flute) reaches 7.9 mm below the stock's top, but the finish down to -8.000 mm cuts "
       "deeper"},
      {{"--flute", "7.5", "--rough-only"},
       "the tools' 7.5 mm flute (--flute) reaches 7.5 mm below the stock's top, but the rough's level at -7.800 mm "
       "cuts deeper"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"mill", bundled(), dir + "/f.nc", "--machine", "grbl", "--resolution", "4"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kel: oops -- " + c.second +
                         ": give a tool with a longer flute, or less stock over the part (--stock-top)\n");
    EXPECT_FALSE(exists(dir + "/f.nc"));
  }
  EXPECT_EQ(
      run_kel({"mill", bundled(), dir + "/f.nc", "--machine", "grbl", "--resolution", "4", "--flute", "8"}).status, 0);
}

// G-code holds both tools with the change between them: rs274 reads exactly what `kel mill
// examples/part.stl part.ngc --machine linuxcnc` writes and changes the tool (LinuxCNC's M6),
// and the GRBL's program stops (by hand), after the rough's last cut and before the finish's
// first, the spindle stopped and started again around it.
TEST(PartCommand, OneProgramWithAToolChangeBetweenThePhases) {
  const std::string program = interpreter();
  if (program.empty()) GTEST_SKIP() << "rs274 is not installed (scripts/install-deps installs it)";
  const std::string dir = scratch();
  for (const std::string machine : {"linuxcnc", "grbl"}) {
    SCOPED_TRACE(machine);
    const bool by_hand = machine == "grbl";
    const std::string nc = dir + (by_hand ? "/part.nc" : "/part.ngc");
    const split r = run_kel({"mill", bundled(), nc, "--machine", machine});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "   tool change to the 1.5875 mm ball end mill (T2): zero it on the stock's top at X "))
        << r.out;
    const split run = run_split({"/usr/bin/env", "HOME=" + dir, program, "-g", nc});
    EXPECT_EQ(run.err, "executing\n");
    std::vector<std::string> calls;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("N..... ") != std::string::npos) calls.push_back(line.substr(line.find("N..... ") + 7));
    size_t change = calls.size();
    for (size_t k = 0; k < calls.size(); ++k)
      if (calls[k].rfind(by_hand ? "PROGRAM_STOP()" : "CHANGE_TOOL(2)", 0) == 0) change = k;
    ASSERT_LT(change, calls.size());
    auto count = [&](const std::string &call, size_t from, size_t to) {
      return std::count_if(calls.begin() + long(from), calls.begin() + long(to),
                           [&](const std::string &c) { return c.rfind(call, 0) == 0; });
    };
    // The feeds' heights on each side: the rough's flat levels down to its deepest before the
    // change, the finish's surface down to the part's floor after it.
    auto heights = [&](size_t from, size_t to) {
      std::set<double> z;
      for (size_t k = from; k < to; ++k)
        if (calls[k].rfind("STRAIGHT_FEED(", 0) == 0) {
          const size_t second = calls[k].find(", ", calls[k].find(", ") + 2) + 2;
          z.insert(std::stod(calls[k].substr(second)));
        }
      return z;
    };
    const std::set<double> rough = heights(0, change), finish = heights(change, calls.size());
    // The levels of 1 mm, and the flat at 5.8 mm under the top with its allowance.
    EXPECT_EQ(rough, (std::set<double>{-7.8, -7, -6, -5.799, -5, -4, -3, -2, -1}));
    EXPECT_GT(finish.size(), 100u);
    EXPECT_EQ(*finish.begin(), -8);
    EXPECT_EQ(count("PROGRAM_STOP()", 0, calls.size()), by_hand ? 1 : 0);
    EXPECT_EQ(count("CHANGE_TOOL(", 0, calls.size()), by_hand ? 0 : 2);
    EXPECT_EQ(count("CHANGE_TOOL(1)", 0, change), by_hand ? 0 : 1);
    EXPECT_EQ(count("STOP_SPINDLE_TURNING", change - 5, change), 1);
    EXPECT_EQ(count("START_SPINDLE_CLOCKWISE", change, change + 8), 1);
    const std::string text = read_file(nc);
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
      EXPECT_LE(end - from, by_hand ? 80u : 255u);
  }
}

TEST(PartCommand, RefusesOptionsOutOfRange) {
  const std::string dir = scratch();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--finish-shape", "cone"}, "kel: oops -- unknown finishing tool \"cone\" (ball or flat)\n"},
      {{"--finish-direction", "z"}, "kel: oops -- unknown finishing direction \"z\" (x, y or xy)\n"},
      {{"--stepover", "0"}, "kel: oops -- --stepover must be above 0 and at most 1, not 0\n"},
      {{"--step", "-1"}, "kel: oops -- --step must be a finite step above 0 mm, not -1\n"},
      {{"--finish-stepover", "0"}, "kel: oops -- --finish-stepover must be a finite distance above 0 mm, not 0\n"},
      {{"--resolution", "0"}, "kel: oops -- --resolution must be a finite number above 0 pixels per mm, not 0\n"},
      {{"--view", "w"}, "kel: oops -- --view must be one of x, X, y, Y, z, Z\n"},
      {{"--rough-only", "--finish-only"},
       "kel: oops -- --rough-only and --finish-only leave nothing to cut: give one of them\n"},
      {{"--zmin", "-1"},
       "kel: oops -- --zmin is an image's or a .path's cut depth: a mesh is cut to its own (--stock-top, "
       "--allowance)\n"},
      {{"--error", "1"}, "kel: oops -- --error is in pixels of an image: give --tolerance (mm) for a mesh\n"},
      {{"--rest-depth", "-1"},
       "kel: oops -- --rest-depth must be a finite depth of at least 0 mm (0: a third of the finishing tool), not "
       "-1\n"},
      {{"--rest-tool", "nan"},
       "kel: oops -- --rest-tool must be a finite diameter of at least 0 mm (0: the finishing tool's), not nan\n"},
      {{"--floor", "-0.5"}, "kel: oops -- --floor must be a finite thickness of at least 0 mm, not -0.5\n"},
      {{"--tabs", "65"}, "kel: oops -- --tabs must be from 0 to 64, not 65\n"},
      {{"--stock", "30,0,9"}, "kel: oops -- --stock must be three finite lengths above 0 mm, not 0\n"},
      {{"--stock-margin", "-1"}, "kel: oops -- --stock-margin must be a finite length of at least 0 mm, not -1\n"},
      {{"--stock", "30,30,9", "--stock-margin", "1"},
       "kel: oops -- --stock-margin sizes a stock of its own: give --stock or --stock-margin\n"},
      {{"--flute", "inf"}, "kel: oops -- --flute must be a finite length above 0 mm, not inf\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"mill", bundled(), dir + "/x.rml"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    const split r = run_kel(args);
    EXPECT_EQ(r.status, 2) << c.first[0];
    EXPECT_EQ(r.err, c.second);
    EXPECT_FALSE(exists(dir + "/x.rml"));
  }
}

}  // namespace
