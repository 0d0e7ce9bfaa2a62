// Rendering: a mesh of about one million triangles into a 4000 x 4000 height map, a path of one
// million points into a 4000 x 4000 raster, and reading the mesh back from a binary STL file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/store.h"

namespace {

constexpr int cells = 707;    // 707 x 707 cells of two triangles: 999698 triangles
constexpr double size = 100;  // mm

// Over the 100 mm square the height stays between 7 and 15 mm: 10, plus or minus at most 3 from
// the waves, plus 0 to 2 from the tilt in x.
double surface(double x, double y) { return 10 + 3 * std::sin(x * 0.21) * std::cos(y * 0.17) + 0.02 * x; }

// A tessellated wavy surface, counter-clockwise seen from above, as a binary STL file.
const std::string &stl_file() {
  static std::string name;
  // A filled name means the file has already been written, so the benchmarks and main share one
  // file per process. The pid keeps runs at the same time apart.
  if (!name.empty()) return name;
  name = "/tmp/kel-render-bench-" + std::to_string(getpid()) + ".stl";
  FILE *f = fopen(name.c_str(), "wb");
  char header[80] = "binary surface";
  fwrite(header, 1, 80, f);
  uint32_t count = uint32_t(cells) * cells * 2;
  unsigned char le[4];
  for (int i = 0; i < 4; ++i) le[i] = (count >> (8 * i)) & 0xff;
  fwrite(le, 1, 4, f);
  auto vertex = [&](int i, int j, unsigned char *p) {
    // Corners are computed from grid indices, so neighbouring cells get identical coordinates
    // where they meet. The indices run to 707 inclusive, and 707 * 100 / 707 puts the last corner
    // at 100 mm.
    float v[3] = {float(i * size / cells), float(j * size / cells), float(surface(i * size / cells, j * size / cells))};
    memcpy(p, v, 12);  // the benchmark machine is little-endian
  };
  // A binary STL record is 12 bytes of normal, three corners of 12 bytes and 2 attribute bytes.
  // Only bytes 12 to 47 are rewritten, so the normal and attribute stay zero.
  unsigned char rec[50] = {};
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      vertex(i, j, rec + 12), vertex(i + 1, j, rec + 24), vertex(i + 1, j + 1, rec + 36);
      fwrite(rec, 1, 50, f);
      vertex(i, j, rec + 12), vertex(i + 1, j + 1, rec + 24), vertex(i, j + 1, rec + 36);
      fwrite(rec, 1, 50, f);
    }
  fclose(f);
  return name;
}

// The record is static because BM_ShadeMesh borrows its mesh pointer for records of its own; the
// mesh has to outlive them.
kel_vars &mesh_record() {
  static kel_vars v = [] {
    kel_vars m = init_vars();
    FILE *keep = stdout;
    stdout = fopen("/dev/null", "w");
    kel_read_stl(&m, stl_file().c_str());
    fclose(stdout);
    stdout = keep;
    return m;
  }();
  return v;
}

void BM_ShadeMesh(benchmark::State &state) {
  kel_mesh_type *m = mesh_record().mesh;
  size_t covered = 0;
  {
    // One render outside the timing counts the non-zero pixels that per_pixel divides by. At 40
    // pixels per mm, the 100 mm surface spans about 4000 pixels a side.
    kel_vars v = init_vars();
    v.mesh = m;
    kel_shade_mesh(&v, 1, 40, 'z');
    for (uint32_t y = 0; y < v.ny; ++y)
      for (uint32_t x = 0; x < v.nx; ++x) covered += v.array[y][x] != 0;
  }
  for (auto _ : state) {
    kel_vars v = init_vars();  // a fresh record per run, so the height maps do not pile up
    v.mesh = m;
    kel_shade_mesh(&v, 1, 40, 'z');
    benchmark::DoNotOptimize(v.array[2000][2000]);
  }
  state.counters["covered"] = double(covered);
  // The rate multiplies the count by the iterations, and kInvert turns it into time per item: a 50
  // ms render of 999698 triangles shows as about 50 ns.
  state.counters["per_triangle"] = benchmark::Counter(
      double(m->number), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_pixel"] =
      benchmark::Counter(double(covered), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShadeMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadStl(benchmark::State &state) {
  // Fetched before the loop, so that writing the file, about 50 MB at 50 bytes a triangle, is not
  // timed.
  const std::string &name = stl_file();
  for (auto _ : state) {
    kel_vars v = init_vars();
    FILE *keep = stdout;
    stdout = fopen("/dev/null", "w");
    kel_read_stl(&v, name.c_str());
    fclose(stdout);
    stdout = keep;
    benchmark::DoNotOptimize(v.mesh->last);
  }
  state.counters["per_triangle"] = benchmark::Counter(
      double(cells) * cells * 2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadStl)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1000 segments of 1000 points: wandering contours with steps of up to 12 pixels.
void BM_ShadePath(benchmark::State &state) {
  kel_vars v = init_vars();
  v.nx = v.ny = 4000;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  kel_path_start(&v, 2);
  uint32_t seed = 12345;
  // A fixed seed and unsigned arithmetic that wraps at 2^32 give the same path on every run.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int s = 0; s < 1000; ++s) {
    kel_path_segment(&v);
    double x = next() % 4000, y = next() % 4000, angle = (next() % 6283) / 1000.0;
    for (int p = 0; p < 1000; ++p) {
      int32_t values[2] = {int32_t(x), int32_t(y)};
      kel::add_point(&v, values, 2);
      // The heading turns by -0.5 to 0.5 radians per point: a draw of 0 gives -1000 / 2000, a draw
      // of 2000 gives 1000 / 2000.
      angle += ((next() % 2001) - 1000.0) / 2000.0;
      double step = 2 + next() % 11;
      // Clamping keeps each point on the 4000 x 4000 raster. The position stays a double, so
      // fractions cut off in the stored point still carry into the next step.
      x = std::fmin(3999, std::fmax(0, x + step * std::cos(angle)));
      y = std::fmin(3999, std::fmax(0, y + step * std::sin(angle)));
    }
  }
  size_t covered = 0;
  kel_shade_path(&v);
  for (uint32_t y = 0; y < v.ny; ++y)
    for (uint32_t x = 0; x < v.nx; ++x) covered += v.array[y][x] != 0;
  for (auto _ : state) {
    kel_shade_path(&v);
    benchmark::DoNotOptimize(v.array[0][0]);
  }
  state.counters["covered"] = double(covered);
  state.counters["per_point"] =
      benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_pixel"] =
      benchmark::Counter(double(covered), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShadePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the STL file can be removed after the last
// benchmark has read it.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!stl_file().empty()) unlink(stl_file().c_str());
  return 0;
}
