// The part job against the mesh itself: generated meshes and the bundled part milled by the kel
// command on a G-code machine, every cutting move sampled finely and checked by rays cast
// against the triangles (not the job's height map) for how far the tool comes below the mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tests/support/arcs.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

using point = std::array<float, 3>;
using triangle = std::array<point, 3>;

// Closed boxes wound outwards, and binary STL bytes.
struct mesh {
  std::vector<triangle> triangles;

  void quad(point a, point b, point c, point d) {
    triangles.push_back({a, b, c});
    triangles.push_back({a, c, d});
  }
  void box(float x0, float y0, float z0, float x1, float y1, float z1) {
    quad({x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});  // top, counter-clockwise from above
    quad({x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});  // bottom
    quad({x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});  // front
    quad({x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1});  // back
    quad({x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1});  // left
    quad({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});  // right
  }
  std::string bytes() const {
    std::string out(80, '\0');
    auto put = [&](const void *p) { out.append(static_cast<const char *>(p), 4); };
    const uint32_t n = uint32_t(triangles.size());
    put(&n);
    const float normal[3] = {0, 0, 0};
    for (const triangle &t : triangles) {
      for (float f : normal) put(&f);
      for (const point &p : t)
        for (float f : p) put(&f);
      out.append(2, '\0');
    }
    return out;
  }
};

// A hemisphere of radius 10 over (10, 10, 0) with its floor disc, wound outwards.
mesh dome() {
  mesh m;
  const int rings = 16, sectors = 48;
  auto at = [](int ring, int sector) {
    const double lat = M_PI / 2 * ring / 16, lon = 2 * M_PI * sector / 48;
    return point{float(10 + 10 * std::cos(lat) * std::cos(lon)), float(10 + 10 * std::cos(lat) * std::sin(lon)),
                 float(10 * std::sin(lat))};
  };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < sectors; ++s) {
      m.triangles.push_back({at(r, s), at(r, s + 1), at(r + 1, s + 1)});
      if (r + 1 < rings) m.triangles.push_back({at(r, s), at(r + 1, s + 1), at(r + 1, s)});
    }
  for (int s = 0; s < sectors; ++s) m.triangles.push_back({point{10, 10, 0}, at(0, s + 1), at(0, s)});
  return m;
}

mesh wall() {
  mesh m;
  m.box(0, 0, 0, 10, 12, 1);
  m.box(4.8f, 0, 1, 5.2f, 12, 7);  // 0.4 mm thick and 6 mm high
  return m;
}

// A 12 x 12 x 8 mm block with a slot 1.2 mm wide and 6 mm deep.
mesh pocket() {
  mesh m;
  m.box(0, 0, 0, 12, 12, 2);
  m.box(0, 0, 2, 5.4f, 12, 8);
  m.box(6.6f, 0, 2, 12, 12, 8);
  m.box(5.4f, 0, 2, 6.6f, 3, 8);
  m.box(5.4f, 9, 2, 6.6f, 12, 8);
  return m;
}

mesh cube() {
  mesh m;
  m.box(0, 0, 0, 10, 10, 10);
  return m;
}

mesh from_file(const std::string &bytes) {
  mesh m;
  uint32_t n;
  std::memcpy(&n, bytes.data() + 80, 4);
  for (uint32_t k = 0; k < n; ++k) {
    triangle t;
    std::memcpy(t.data(), bytes.data() + 84 + 50 * size_t(k) + 12, sizeof t);
    m.triangles.push_back(t);
  }
  return m;
}

// The highest point of the mesh straight above each point of a fine lattice, by a vertical ray
// against every triangle, and the largest of those over blocks of 2^k points for the search.
struct ray_cast {
  double x0, y0, step;
  std::vector<std::vector<float>> levels;  // level k: the largest over blocks of 2^k x 2^k points
  std::vector<int64_t> width, height;

  ray_cast(const mesh &m, double spacing) : step(spacing) {
    float lo[2] = {HUGE_VALF, HUGE_VALF}, hi[2] = {-HUGE_VALF, -HUGE_VALF};
    for (const triangle &t : m.triangles)
      for (const point &p : t)
        for (int i = 0; i < 2; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    x0 = lo[0];
    y0 = lo[1];
    width.push_back(int64_t(std::ceil((hi[0] - lo[0]) / step)) + 1);
    height.push_back(int64_t(std::ceil((hi[1] - lo[1]) / step)) + 1);
    levels.emplace_back(size_t(width[0] * height[0]), -HUGE_VALF);
    std::vector<float> &top = levels[0];
    for (const triangle &t : m.triangles) {
      const double ax = t[0][0], ay = t[0][1], bx = t[1][0], by = t[1][1], cx = t[2][0], cy = t[2][1];
      const double area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
      if (area == 0) continue;  // seen edge on: a ray meets it only where its neighbours are
      const int64_t i0 = std::max<int64_t>(0, int64_t(std::floor((std::min({ay, by, cy}) - y0) / step)));
      const int64_t i1 = std::min<int64_t>(height[0] - 1, int64_t(std::ceil((std::max({ay, by, cy}) - y0) / step)));
      const int64_t j0 = std::max<int64_t>(0, int64_t(std::floor((std::min({ax, bx, cx}) - x0) / step)));
      const int64_t j1 = std::min<int64_t>(width[0] - 1, int64_t(std::ceil((std::max({ax, bx, cx}) - x0) / step)));
      for (int64_t i = i0; i <= i1; ++i)
        for (int64_t j = j0; j <= j1; ++j) {
          const double x = x0 + double(j) * step, y = y0 + double(i) * step;
          // Barycentric weights; a ray on an edge meets the triangle.
          const double wa = ((bx - x) * (cy - y) - (by - y) * (cx - x)) / area;
          const double wb = ((cx - x) * (ay - y) - (cy - y) * (ax - x)) / area;
          const double wc = 1 - wa - wb;
          const double e = -1e-9;
          if (wa < e || wb < e || wc < e) continue;
          const float z = float(wa * t[0][2] + wb * t[1][2] + wc * t[2][2]);
          float &at = top[size_t(i * width[0] + j)];
          at = std::max(at, z);
        }
    }
    while (width.back() > 1 || height.back() > 1) {
      const int64_t w = width.back(), h = height.back(), w2 = (w + 1) / 2, h2 = (h + 1) / 2;
      std::vector<float> up(size_t(w2 * h2), -HUGE_VALF);
      const std::vector<float> &down = levels.back();
      for (int64_t i = 0; i < h; ++i)
        for (int64_t j = 0; j < w; ++j) {
          float &u = up[size_t((i / 2) * w2 + j / 2)];
          u = std::max(u, down[size_t(i * w + j)]);
        }
      levels.push_back(std::move(up));
      width.push_back(w2);
      height.push_back(h2);
    }
  }

  // The most the mesh rises above the tool's underside anywhere under the tool of radius r with
  // its tip at (x, y, z) in the mesh's frame: above 0 a cut into the mesh, below it the gap to
  // the mesh; -inf where the tool is over no triangle. Blocks that cannot beat floor are passed.
  double worst(double x, double y, double z, double r, bool ball, double floor) const {
    double best = floor;
    search(int(levels.size()) - 1, 0, 0, x, y, z, r, ball, best);
    return best;
  }

  void search(int k, int64_t i, int64_t j, double x, double y, double z, double r, bool ball, double &best) const {
    const float top = levels[size_t(k)][size_t(i * width[size_t(k)] + j)];
    if (top == -HUGE_VALF) return;
    const int64_t n = int64_t(1) << k;
    const double bx0 = x0 + double(j * n) * step, bx1 = x0 + double(std::min((j + 1) * n, width[0]) - 1) * step;
    const double by0 = y0 + double(i * n) * step, by1 = y0 + double(std::min((i + 1) * n, height[0]) - 1) * step;
    const double dx = std::max({bx0 - x, 0.0, x - bx1}), dy = std::max({by0 - y, 0.0, y - by1});
    const double d2 = dx * dx + dy * dy;
    if (d2 > r * r) return;
    const double under = z + (ball ? r - std::sqrt(r * r - d2) : 0);  // the lowest the tool's underside can be there
    if (double(top) - under <= best) return;
    if (k == 0) {
      best = double(top) - under;
      return;
    }
    for (int64_t a = 2 * i; a < std::min(2 * i + 2, height[size_t(k) - 1]); ++a)
      for (int64_t b = 2 * j; b < std::min(2 * j + 2, width[size_t(k) - 1]); ++b)
        search(k - 1, a, b, x, y, z, r, ball, best);
  }
};

struct move {
  double from[3], to[3];
  size_t segment;  // the G0 moves before it: cuts between two rapids share one
  int tool;        // the tool changes (M0 or M6) before it: 0 the rough's
};

// The cutting moves of a G-code file (modal words; G0 moves only move the position), arcs (G2,
// G3 with I and J) as straight pieces along them.
std::vector<move> cuts(const std::string &text) {
  std::vector<move> out;
  std::istringstream lines(text);
  std::string line;
  double at[3] = {0, 0, 0};
  int mode = 0;
  size_t rapids = 0;
  int tool = 0;
  while (std::getline(lines, line)) {
    const size_t comment = line.find('(');
    if (comment != std::string::npos) line.erase(comment);
    if (line == "M0" || line.find("M6") != std::string::npos) ++tool;
    double next[3] = {at[0], at[1], at[2]}, centre[2] = {at[0], at[1]};
    bool moved = false;
    for (size_t k = 0; k < line.size(); ++k) {
      const char c = char(std::toupper(line[k]));
      if (!std::isalpha(static_cast<unsigned char>(c))) continue;
      char *end = nullptr;
      const double value = std::strtod(line.c_str() + k + 1, &end);
      if (c == 'G' && value >= 0 && value <= 3 && value == std::floor(value)) mode = int(value);
      if (c == 'X' || c == 'Y' || c == 'Z') next[c - 'X'] = value, moved = true;
      if (c == 'I' || c == 'J') centre[c - 'I'] = at[c - 'I'] + value;
      k = size_t(end - line.c_str()) - 1;
    }
    if (moved && mode == 1) out.push_back({{at[0], at[1], at[2]}, {next[0], next[1], next[2]}, rapids, tool});
    if (moved && (mode == 2 || mode == 3)) {
      double from[3] = {at[0], at[1], at[2]};
      for (const auto &p :
           kel_test::arc_points(at[0], at[1], next[0], next[1], centre[0], centre[1], mode == 3 ? 1 : -1, 0.005)) {
        out.push_back({{from[0], from[1], from[2]}, {p[0], p[1], next[2]}, rapids, tool});
        from[0] = p[0], from[1] = p[1], from[2] = next[2];
      }
    }
    if (moved && mode == 0) ++rapids;
    if (moved) std::copy(next, next + 3, at);
  }
  return out;
}

// What the check found over one job: the worst cut below the mesh, and the gap the finish
// leaves above it at its samples over the part.
struct measure {
  double worst = -HUGE_VAL;
  std::vector<double> gaps;
};

// Every cutting move sampled every spacing mm, with the tool in the machine when it is made:
// radii[n] after the nth tool change (the rough's before any; a rest rough with the finishing
// tool taken as a flat of its diameter, which a ball stays inside); the finish's (the last run
// of cuts between rapids, one zigzag along x) measured for their gaps too.
measure check(const ray_cast &rays, const std::vector<move> &moves, size_t finish_from, const double shift[3],
              const std::vector<double> &radii, bool ball, double spacing) {
  measure m;
  for (size_t k = 0; k < moves.size(); ++k) {
    const move &mv = moves[k];
    const bool finishing = k >= finish_from;
    const double r = radii.at(size_t(mv.tool));
    const double length = std::hypot(mv.to[0] - mv.from[0], mv.to[1] - mv.from[1], mv.to[2] - mv.from[2]);
    const long n = std::max(1L, long(std::ceil(length / spacing)));
    for (long s = 0; s <= n; ++s) {
      const double t = double(s) / double(n);
      double p[3];
      for (int i = 0; i < 3; ++i) p[i] = mv.from[i] + (mv.to[i] - mv.from[i]) * t - shift[i];
      // Every sample for cuts; every tenth of the finish's to its exact gap, within 1 mm.
      const bool gap = finishing && s % 10 == 0;
      const double w = rays.worst(p[0], p[1], p[2], r, finishing && ball, gap ? -1 : std::max(m.worst, 0.0));
      m.worst = std::max(m.worst, w);
      if (gap && w > -1) m.gaps.push_back(-w);
    }
  }
  return m;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1))];
}

std::string example() { return read_file(std::string(KEL_SOURCE_DIR) + "/examples/part.stl"); }

TEST(PartMesh, NoCutBelowTheMesh) {
  // Under the sanitizers, one resolution and coarser samples keep the run short.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<float> resolutions = {10};
  const double spacing = 0.02, lattice = 0.02;
#else
  const std::vector<float> resolutions = {10, 20, 40};
  const double spacing = 0.005, lattice = 0.01;
#endif
  struct part {
    const char *name;
    mesh m;
  };
  const part parts[] = {
      {"dome", dome()}, {"wall", wall()}, {"pocket", pocket()}, {"cube", cube()}, {"example", from_file(example())}};
  const std::string dir = scratch();
  const bool show = std::getenv("KEL_MESH_FIGURES") != nullptr;
  for (const part &p : parts) {
    const std::string stl = dir + "/" + p.name + ".stl";
    write_file(stl, p.m.bytes());
    const ray_cast rays(p.m, lattice);
    float low[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, high[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    for (const triangle &t : p.m.triangles)
      for (const point &q : t)
        for (int i = 0; i < 3; ++i) low[i] = std::min(low[i], q[i]), high[i] = std::max(high[i], q[i]);
    // The mesh's lowest x and y at the origin and the stock's margin, its top at the stock's top (z 0).
    const double corner = 10 + 5, shift[3] = {corner - low[0], corner - low[1], -double(high[2])};
    for (float resolution : resolutions)
      for (const char *shape : {"ball", "flat"}) {
        SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(resolution) + " px/mm, " + shape);
        const std::string nc = dir + "/" + p.name + ".nc";
        std::ostringstream res;
        res << resolution;
        const split r = run_kel({"mill", stl, nc, "--machine", "grbl", "--resolution", res.str(), "--origin", "10,10",
                                 "--stock-margin", "5", "--finish-shape", shape, "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<move> moves = cuts(read_file(nc));
        ASSERT_FALSE(moves.empty());
        const kel_part_settings plan;
        size_t finish = moves.size();
        while (finish > 0 && moves[finish - 1].segment == moves.back().segment) --finish;
        const measure m = check(rays, moves, finish, shift, {plan.rough_tool / 2, plan.finish_tool / 2},
                                shape == std::string("ball"), spacing);
        EXPECT_LE(m.worst, 0.001);
        EXPECT_FALSE(m.gaps.empty());
        if (show)
          std::printf("%s %g px/mm %s: worst %.4f mm below the mesh, finish gap median %.4f, 95%% %.4f mm\n", p.name,
                      double(resolution), shape, m.worst, quantile(m.gaps, 0.5), quantile(m.gaps, 0.95));
      }
  }
}

// A 14 x 14 x 8 mm block with a slot 3 mm wide and 6 mm deep: too narrow for the rough's
// 3.175 mm, so that the rest clears it before the finish.
mesh slot() {
  mesh m;
  m.box(0, 0, 0, 14, 14, 2);
  m.box(0, 0, 2, 5.5f, 14, 8);
  m.box(8.5f, 0, 2, 14, 14, 8);
  m.box(5.5f, 0, 2, 8.5f, 3, 8);
  m.box(5.5f, 11, 2, 8.5f, 14, 8);
  return m;
}

// The rest rough cut by the finishing tool goes with the finish, after the one change; by a
// tool of its own, between two changes (G-code) or in a file of its own (RML). Every tool's cuts
// keep above the mesh, the rest's where the rough could not go.
TEST(PartMesh, TheRestRoughCutsWithItsTool) {
  const std::string dir = scratch(), stl = dir + "/slot.stl";
  const mesh m = slot();
  write_file(stl, m.bytes());
  const ray_cast rays(m, 0.02);
  const kel_part_settings plan;
  struct use {
    std::vector<std::string> args;
    std::string tool;           // the rest line's
    std::vector<double> radii;  // by tool change
  };
  const use cases[] = {
      {{}, "1.5875 mm ball end mill (the finishing tool)", {plan.rough_tool / 2, plan.finish_tool / 2}},
      {{"--rest-tool", "2"}, "2 mm flat end mill", {plan.rough_tool / 2, 1, plan.finish_tool / 2}},
  };
  for (const use &c : cases) {
    SCOPED_TRACE(c.tool);
    std::vector<std::string> args = {"mill", stl,        dir + "/slot.nc", "--machine",      "grbl", "--resolution",
                                     "10",   "--origin", "10,10",          "--stock-margin", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\n   rest: " + c.tool + ", ")) << r.out;
    EXPECT_TRUE(has(r.out, " mm, where the rough left more than 0.529 mm\n      segments: ")) << r.out;
    const std::string nc = read_file(dir + "/slot.nc");
    // One stop for each change of tool, each naming the tool that comes.
    size_t stops = 0;
    for (size_t at = nc.find("\nM0\n"); at != std::string::npos; at = nc.find("\nM0\n", at + 1)) ++stops;
    EXPECT_EQ(stops, c.radii.size() - 1);
    EXPECT_EQ(has(nc, "change to tool 2, the 2 mm flat end mill;"), c.radii.size() == 3);
    EXPECT_TRUE(has(nc, "change to tool " + std::to_string(c.radii.size()) + ", the 1.5875 mm ball end mill;"));
    const std::vector<move> moves = cuts(nc);
    size_t finish = moves.size();
    while (finish > 0 && moves[finish - 1].segment == moves.back().segment) --finish;
    // The rest's cuts come after the rough's, before the finish's, and reach down into the slot.
    const int rest_tool = 1, finish_tool = int(c.radii.size()) - 1;
    double rest_low = HUGE_VAL;
    for (size_t k = 0; k < moves.size(); ++k) {
      if (k < finish && moves[k].tool == rest_tool) rest_low = std::min(rest_low, moves[k].to[2]);
      if (k >= finish) {
        EXPECT_EQ(moves[k].tool, finish_tool);
      }
    }
    EXPECT_LT(rest_low, -5);
    const double shift[3] = {15, 15, -8};
    EXPECT_LE(check(rays, moves, finish, shift, c.radii, true, 0.01).worst, 0.001);
  }
  // RML: a file for each tool, named in the report and in its changes.
  const split rml = run_kel({"mill", stl, dir + "/slot.rml", "--resolution", "10", "--origin", "10,10",
                             "--stock-margin", "5", "--rest-tool", "2"});
  ASSERT_EQ(rml.status, 0) << rml.err;
  EXPECT_EQ(rml.out.substr(0, rml.out.find('\n')), "wrote " + dir + "/slot-rough.rml, " + dir + "/slot-rest.rml and " +
                                                       dir + "/slot-finish.rml for the iModela (0.01 mm per unit)");
  EXPECT_TRUE(has(rml.out, "   tool change to the 2 mm flat end mill for " + dir + "/slot-rest.rml: zero it on "))
      << rml.out;
  EXPECT_TRUE(
      has(rml.out, "   tool change to the 1.5875 mm ball end mill for " + dir + "/slot-finish.rml: zero it on "))
      << rml.out;
  for (const char *name : {"/slot-rough.rml", "/slot-rest.rml", "/slot-finish.rml"}) EXPECT_TRUE(exists(dir + name));
  EXPECT_FALSE(exists(dir + "/slot.rml"));
}

// The preview draws each phase in its colour, the finish's lines thin enough that the rough and
// the rest show between them: orange, blue and green pixels where each phase cuts.
TEST(PartMesh, EachPhaseShowsInThePreview) {
  const std::string dir = scratch(), stl = dir + "/slot.stl";
  write_file(stl, slot().bytes());
  for (const bool rest : {true, false}) {
    SCOPED_TRACE(rest ? "with the rest" : "--no-rest");
    std::vector<std::string> args = {"mill",     stl,     dir + "/slot.rml", "--resolution",    "10",
                                     "--origin", "10,10", "--preview",       dir + "/slot.png", "-q"};
    if (!rest) args.push_back("--no-rest");
    const split r = run_kel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    png_read_back picture;
    ASSERT_TRUE(read_back(dir + "/slot.png", &picture));
    ASSERT_EQ(picture.type, PNG_COLOR_TYPE_RGB);
    size_t orange = 0, blue = 0, green = 0;
    for (const std::vector<png_byte> &row : picture.rows)
      for (size_t x = 0; x + 2 < row.size(); x += 3) {
        const int red = row[x], g = row[x + 1], b = row[x + 2];
        orange += red > g + 40 && g > b;
        blue += b > red + 40 && b > g + 20;
        green += g > red + 40 && g > b + 20;
      }
    const size_t all = size_t(picture.width) * picture.height;
    EXPECT_GT(orange, all / 10);
    EXPECT_GT(green, all / 10);
    if (rest) {
      EXPECT_GT(blue, all / 200);
    } else {
      EXPECT_EQ(blue, 0u);
    }
  }
}

// A solid over [0, length] x [0, width]: its top z = f(x, y) on a grid of n x m cells (wound
// counter-clockwise from above), its floor at z 0, walls around where the top is above it.
template <class F>
mesh heightfield(float length, float width, int n, int m, F f) {
  mesh out;
  auto top = [&](int i, int j) {
    const float x = length * float(i) / float(n), y = width * float(j) / float(m);
    return point{x, y, float(f(x, y))};
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) out.quad(top(i, j), top(i + 1, j), top(i + 1, j + 1), top(i, j + 1));
  // A wall's triangles with an area: none where the top meets the floor.
  auto wall = [&](point a, point b) {
    if (b[2] > 0) out.triangles.push_back({point{a[0], a[1], 0}, point{b[0], b[1], 0}, b});
    if (a[2] > 0) out.triangles.push_back({point{a[0], a[1], 0}, b, a});
  };
  for (int i = 0; i < n; ++i) wall(top(i, 0), top(i + 1, 0)), wall(top(i + 1, m), top(i, m));
  for (int j = 0; j < m; ++j) wall(top(n, j), top(n, j + 1)), wall(top(0, j + 1), top(0, j));
  out.quad({0, 0, 0}, {0, width, 0}, {length, width, 0}, {length, 0, 0});
  return out;
}

// The five kinds of part a maker brings, at the defaults (but 10 px/mm, for time): each fits its machine whenever its
// stock does, every cut inside the block and above x and y 0; where the stock is too large for
// the machine, the one refusal says so.
TEST(PartMesh, TheDefaultJobFitsWhereTheStockDoes) {
  struct part {
    const char *name;
    mesh m;
  };
  // A hull 60 x 24 mm and 30 deep, keel up; a bolt standing on its hex head (10 mm across the
  // flats, 5 high) with a 6 mm shaft 30 mm high; a half cylinder's arch 20 wide and 10 high.
  const part parts[] = {
      {"hull", heightfield(60, 24, 120, 48,
                           [](float x, float y) {
                             const double u = 2 * x / 60 - 1, v = 2 * y / 24 - 1;
                             return 30 * std::sqrt(std::max(0.0, 1 - u * u * u * u)) *
                                    std::sqrt(std::max(0.0, 1 - v * v));
                           })},
      {"bolt", heightfield(11.6f, 10, 116, 100,
                           [](float x, float y) {
                             const double dx = std::fabs(x - 5.8), dy = std::fabs(y - 5.0);
                             if (std::hypot(dx, dy) < 3) return 30.0;
                             return dy <= 5 && dx * std::sqrt(3.0) / 2 + dy / 2 <= 5 ? 5.0 : 0.0;
                           })},
      {"dome", dome()},
      {"arch", heightfield(20, 30, 80, 10,
                           [](float x, float) {
                             const double u = x - 10;
                             return std::sqrt(std::max(0.0, 100 - u * u));
                           })},
      {"cube", cube()},
  };
  struct machine {
    const char *name, *output;
    double area[3];
  };
  const machine machines[] = {{"imodela", "part.rml", {86, 55, 26}},
                              {"mdx-20", "part.rml", {203.2, 152.4, 60.5}},
                              {"grbl", "part.nc", {300, 180, 45}}};
  const std::string dir = scratch();
  int refused = 0;
  for (const part &p : parts) {
    const std::string stl = dir + "/" + p.name + ".stl";
    write_file(stl, p.m.bytes());
    for (const machine &m : machines) {
      SCOPED_TRACE(std::string(p.name) + " on " + m.name);
      const std::string out = dir + "/" + m.output;
      // The stock the job takes, from its report written past the machine's limits.
      const split forced = run_kel({"mill", stl, out, "--machine", m.name, "--force", "--resolution", "10"});
      ASSERT_EQ(forced.status, 0) << forced.err;
      double stock[3], low[3], high[3];
      const size_t at = forced.out.find("   stock: "), reach = forced.out.find("   extent: ");
      ASSERT_NE(at, std::string::npos);
      ASSERT_NE(reach, std::string::npos);
      ASSERT_EQ(std::sscanf(forced.out.c_str() + at, "   stock: %lf x %lf x %lf", &stock[0], &stock[1], &stock[2]), 3);
      ASSERT_EQ(std::sscanf(forced.out.c_str() + reach, "   extent: x %lf to %lf mm, y %lf to %lf mm, z %lf to %lf",
                            &low[0], &high[0], &low[1], &high[1], &low[2], &high[2]),
                6);
      for (int k = 0; k < 2; ++k) {
        EXPECT_GE(low[k], 0) << k;
        EXPECT_LE(high[k], stock[k]) << k;
      }
      EXPECT_GE(low[2], -stock[2]);
      const bool fits = stock[0] <= m.area[0] && stock[1] <= m.area[1] && stock[2] <= m.area[2];
      for (const char *name : {"part.nc", "part-rough.rml", "part-finish.rml"}) std::remove((dir + "/" + name).c_str());
      const split r = run_kel({"mill", stl, out, "--machine", m.name, "--resolution", "10"});
      EXPECT_EQ(r.status, fits ? 0 : 255) << r.err;
      if (fits) {
        EXPECT_EQ(r.err, "");
      } else {
        ++refused;
        EXPECT_EQ(r.err.rfind("kel: oops -- the job needs ", 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "too deep by ")) << r.err;
      }
    }
  }
  // The hull and the bolt are deeper than the iModela's 26 mm.
  EXPECT_EQ(refused, 2);
}

// Up is the top of the mesh: the dome wound inwards, or half of it, gives the dome's very job,
// the half one with a notice; a mesh without area seen from above is refused.
TEST(PartMesh, TheWindingDoesNotMatter) {
  const std::string dir = scratch();
  mesh inverted = dome(), half = dome();
  for (triangle &t : inverted.triangles) std::swap(t[1], t[2]);
  for (size_t k = 0; k < half.triangles.size() / 2; ++k) std::swap(half.triangles[k][1], half.triangles[k][2]);
  auto mill = [&](const std::string &name, const mesh &m) {
    write_file(dir + "/" + name + ".stl", m.bytes());
    const split r = run_kel({"mill", dir + "/" + name + ".stl", dir + "/" + name + ".nc", "--machine", "grbl",
                             "--resolution", "10", "--origin", "10,10", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  };
  EXPECT_EQ(mill("dome", dome()), "");
  EXPECT_EQ(mill("inverted", inverted), "");
  const std::string notice = mill("half", half);
  const std::string tail =
      " of 1536 triangles are wound against their neighbours: the height map takes the top of the mesh whatever the "
      "winding\n";
  ASSERT_GT(notice.size(), tail.size());
  EXPECT_EQ(notice.substr(notice.size() - tail.size()), tail) << notice;
  const std::string job = read_file(dir + "/dome.nc");
  EXPECT_EQ(read_file(dir + "/inverted.nc"), job);
  EXPECT_EQ(read_file(dir + "/half.nc"), job);

  mesh points, upright;
  for (const triangle &t : dome().triangles) points.triangles.push_back({t[0], t[0], t[0]});
  upright.triangles.push_back({point{0, 0, 0}, point{10, 0, 0}, point{0, 0, 5}});
  for (const auto &c : {std::make_pair("points", points), std::make_pair("upright", upright)}) {
    write_file(dir + "/flat.stl", c.second.bytes());
    const split r = run_kel({"mill", dir + "/flat.stl", dir + "/flat.nc", "--machine", "grbl", "--origin", "10,10"});
    EXPECT_EQ(r.status, 255) << c.first;
    EXPECT_EQ(r.err, "kel: oops -- the mesh has no area seen along z: give another view or a mesh with a surface\n")
        << c.first;
    EXPECT_FALSE(exists(dir + "/flat.nc"));
  }
}

// The height map's pixels: exactly 1 / resolution mm, centred on the part, each the highest
// the mesh reaches over its square, rounded up; one map for any number of threads.
TEST(PartMesh, HeightsAreTheTopOfEachSquare) {
  // A ramp z = x / 2 over 20 x 20 mm, 10 mm high.
  mesh ramp;
  ramp.quad({0, 0, 0}, {20, 0, 10}, {20, 20, 10}, {0, 20, 0});
  const std::string name = scratch() + "/ramp.stl";
  write_file(name, ramp.bytes());
  std::vector<std::vector<uint32_t>> maps;
  for (int threads : {1, 4}) {
    kel_threads(threads);
    kel_vars v = init_vars();
    capture([&] { kel_read_mesh(&v, name.c_str()); });
    kel_mesh_heights(&v, 1, 20, 'z');
    ASSERT_EQ(v.nx, 400u);
    ASSERT_EQ(v.ny, 400u);
    EXPECT_NEAR(v.xmin, 0.025, 1e-12);
    EXPECT_DOUBLE_EQ(v.dx, 19.95);
    EXPECT_DOUBLE_EQ(v.dz, 10);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < v.ny; ++i) all.insert(all.end(), v.array[i], v.array[i] + v.nx);
    maps.push_back(all);
    // Column j's square ends at x = (j + 1) / 20 mm, where the ramp is (j + 1) / 40 mm high.
    for (uint32_t j = 0; j < v.nx; ++j) {
      const uint32_t expected = uint32_t(std::min(65535.0, std::ceil(double(j + 1) / 400 * 65535)));
      EXPECT_EQ(v.array[200][j], expected) << j;
      if (v.array[200][j] != expected) break;
    }
  }
  kel_threads(-1);
  EXPECT_EQ(maps[0], maps[1]);
}

TEST(PartMesh, RefusesSizesOutOfRange) {
  struct refusal {
    const char *what;
    float scale, resolution;
    std::array<float, 9> vertices;
    std::string line;
  };
  const float inf = HUGE_VALF;
  const refusal cases[] = {
      {"a vertex at infinity",
       1,
       20,
       {0, 0, 0, 20, 0, 0, inf, 20, 5},
       "kel: oops -- triangle 1 of the mesh has a vertex that is not a finite number: fix the mesh or export it "
       "again\n"},
      {"1e30 mm wide",
       1,
       20,
       {0, 0, 0, 1e30f, 0, 0, 0, 20, 5},
       "kel: oops -- the mesh seen along z is 1e+30 x 20 mm: at 20 pixels per mm a height map of 2.00000003e+31 x 400 "
       "pixels: give a lower resolution or scale\n"},
      {"a kilometre at 20 px/mm",
       1,
       20,
       {0, 0, 0, 1e6f, 0, 0, 0, 1e6f, 5},
       "kel: oops -- a height map of 20000000 x 20000000 pixels needs"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    mesh m;
    m.triangles.push_back({point{c.vertices[0], c.vertices[1], c.vertices[2]},
                           point{c.vertices[3], c.vertices[4], c.vertices[5]},
                           point{c.vertices[6], c.vertices[7], c.vertices[8]}});
    const std::string name = scratch() + "/big.stl";
    write_file(name, m.bytes());
    kel_vars v = init_vars();
    capture([&] { kel_read_stl(&v, name.c_str()); });
    const std::string line = fails([&] { kel_mesh_heights(&v, c.scale, c.resolution, 'z'); });
    EXPECT_EQ(line.substr(0, c.line.size()), c.line);
    EXPECT_EQ(v.array, nullptr);
  }
}

// kel_compensate_cells refuses as kel_compensate does, and leaves the heights as they were.
TEST(PartMesh, CellCompensationKeepsTheHeightsAndTheFaults) {
  kel_vars v = grid(3, 3, 1, 2, 2, 1, 0, 0, 0);
  v.bit_depth = 16;
  uint32_t rows[3][3] = {{0, 0, 0}, {0, 65535, 0}, {0, 0, 0}};
  uint32_t *at[3] = {rows[0], rows[1], rows[2]};
  v.array = at;
  double **tip = kel_compensate_cells(&v, kel_tool_flat, 0, 1);
  EXPECT_EQ(v.array, at);
  EXPECT_EQ(rows[1][1], 65535u);
  EXPECT_EQ(rows[0][0], 0u);
  // The spike's square reaches every neighbour's, and every neighbour's half pixel: all at its top.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(tip[i][j], 1) << i << " " << j;
  const std::pair<std::array<double, 3>, std::string> faults[] = {
      {{2, 1, 1}, "kel: oops -- tool shape 2 is neither flat (0) nor ball (1)\n"},
      {{0, -1, 1}, "kel: oops -- tool radius of -1 pixels: give 0 to 1048576\n"},
      {{1, 1, 0}, "kel: oops -- ball over pixels of 0 mm: give a pixel size above 0\n"},
  };
  for (const auto &f : faults) {
    EXPECT_EQ(fails([&] { kel_compensate_cells(&v, int(f.first[0]), f.first[1], f.first[2]); }), f.second);
    EXPECT_EQ(fails([&] { kel_compensate(&v, int(f.first[0]), f.first[1], f.first[2]); }), f.second);
  }
}

}  // namespace
