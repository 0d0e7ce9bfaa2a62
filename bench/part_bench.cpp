// The bundled part (examples/part.stl) roughed and finished: kel_part on its height map at 10, 20
// (kel mill's default) and 40 px/mm, and `kel mill part.stl` end to end as a user runs it,
// alternating with the same job in this process so that both see the same load. Medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "kel/kel.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

const std::string part = std::string(KEL_SOURCE_DIR) + "/examples/part.stl";

void silent(const char *, double, void *) {}

// The mesh read once; each run renders it and plans the job as kel mill does for the iModela.
const kel_vars &mesh() {
  static kel_vars v = [] {
    kel_vars m = init_vars();
    FILE *null = fopen("/dev/null", "w");
    kel_text_streams(null, null);
    kel_progress_handler(silent, nullptr);
    kel_read_stl(&m, part.c_str());
    return m;
  }();
  return v;
}

struct planned {
  double render, plan;
  uint32_t segments, points;
};

planned job_once(float resolution) {
  // A record of its own, so that each run's rasters and path go with it; the mesh stays the
  // static record's.
  kel_vars v = init_vars();
  v.mesh = mesh().mesh;
  auto s = clock_type::now();
  kel_shade_mesh(&v, 1, resolution, 'z');
  planned p{since(s), 0, 0, 0};
  kel_part_settings settings;
  settings.z_unit = 0.01;
  s = clock_type::now();
  kel_part(&v, &settings);
  p.plan = since(s);
  for (const kel_segment_type *seg = v.path->first; seg; seg = seg->next, ++p.segments)
    for (const kel_point_type *pt = seg->first; pt; pt = pt->next) ++p.points;
  return p;
}

void part_job(benchmark::State &state) {
  const float resolution = float(state.range(0));
  std::vector<double> render, plan;
  planned p{};
  for (auto _ : state) {
    p = job_once(resolution);
    render.push_back(p.render);
    plan.push_back(p.plan);
    state.SetIterationTime(p.render + p.plan);
  }
  state.counters["render_ms"] = bench::median(render) * 1e3;
  state.counters["plan_ms"] = bench::median(plan) * 1e3;
  state.counters["segments"] = p.segments;
  state.counters["points"] = p.points;
}
BENCHMARK(part_job)->Arg(10)->Arg(20)->Arg(40)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef KEL_EXE
// kel mill part.stl part.rml (reading, rendering, planning, ordering, checking and writing), then
// the same job in this process.
void kel_mill_part(benchmark::State &state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kel-part-bench-XXXXXX").string();
  char *folder = mkdtemp(pattern.data());
  if (!folder) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string rml = std::string(folder) + "/part.rml";
  std::vector<double> mill, job;
  for (auto _ : state) {
    auto s = clock_type::now();
    if (bench::run_quietly({KEL_EXE, "mill", part, rml, "--origin", "4,4"}) < 0) state.SkipWithError("kel mill failed");
    mill.push_back(since(s));
    state.SetIterationTime(mill.back());
    state.PauseTiming();
    const planned p = job_once(20);
    job.push_back(p.render + p.plan);
    state.ResumeTiming();
  }
  std::remove(rml.c_str());
  rmdir(folder);
  state.counters["mill_ms"] = bench::median(mill) * 1e3;
  state.counters["job_ms"] = bench::median(job) * 1e3;
  state.counters["ratio"] = bench::median(mill) / bench::median(job);
}
BENCHMARK(kel_mill_part)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
