// kel board: the traces and the cut-out of one board, each milled as kel mill mills it, into one
// folder, with one report.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

const char *const job_names[2] = {"traces", "cutout"};

// "for the iModela (0.01 mm per unit)", as kel mill names the machine.
std::string machine_text(const job_summary &s) {
  char text[256];
  if (s.gcode)
    snprintf(text, sizeof text, "for the %s (G-code, mm)", s.machine.c_str());
  else
    snprintf(text, sizeof text, "for the %s (%g mm per unit)", s.machine.c_str(), 1 / s.units);
  return text;
}

// The tool and the cut: "0.8 mm tool, 1 pass, 1.7 mm deep in steps of 0.6 mm".
std::string cut_text(const mill_options &o, const job_summary &s) {
  char text[256];
  const trace_options &t = o.trace;
  int n = snprintf(text, sizeof text, "%g mm tool, %d pass%s, ", double(t.tool), s.passes, s.passes == 1 ? "" : "es");
  if (t.depth_given && t.step_given && t.step < t.depth)
    snprintf(text + n, sizeof text - n, "%g mm deep in steps of %g mm", t.depth, t.step);
  else
    snprintf(text + n, sizeof text - n, "%g mm deep", t.depth_given ? t.depth : -o.zmin);
  return text;
}

// Both images of a board have one size and resolution, so that the jobs line up pixel for pixel.
void check_images(const board_options &o) {
  kel_vars image[2];
  for (int k = 0; k < 2; ++k) {
    image[k] = init_vars();
    const trace_options &t = o.jobs[k].trace;
    without_reports([&] { read_image(&image[k], t.input, t.dpi, t.invert); });
  }
  auto same = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fmax(std::fabs(a), std::fabs(b)); };
  const kel_vars &a = image[0], &b = image[1];
  if (a.nx == b.nx && a.ny == b.ny && same(a.dx, b.dx) && same(a.dy, b.dy)) return;
  char line[1024];
  snprintf(line, sizeof line,
           "%s (%u x %u px, %.2f x %.2f mm) and %s (%u x %u px, %.2f x %.2f mm) differ: the images of a board's "
           "jobs must have one size and resolution",
           o.jobs[0].trace.input.c_str(), a.nx, a.ny, a.dx, a.dy, o.jobs[1].trace.input.c_str(), b.nx, b.ny, b.dx,
           b.dy);
  refuse(line);
}

}  // namespace

int board(board_options o) {
  // Each job's files in the folder, named by the job and its machine's dialect.
  for (int k = 0; k < 2; ++k) {
    mill_options &job = o.jobs[k];
    check_trace(job.trace);
    const std::string base = (fs::path(o.folder) / job_names[k]).string();
    job.trace.output = base + (find_machine(job.machine).gcode() ? ".nc" : ".rml");
    job.preview = base + ".png";
  }
  for (const mill_options &job : o.jobs)
    for (const std::string *out : {&job.trace.output, &job.preview})
      distinct(*out, {o.jobs[0].trace.input, o.jobs[1].trace.input});
  std::error_code error;
  if (fs::exists(o.folder, error) && !fs::is_directory(o.folder, error))
    refuse("can't write into " + o.folder + ": it is not a folder");
  check_images(o);
  if (!fs::is_directory(o.folder, error) && !fs::create_directories(o.folder, error))
    refuse("can't make the folder " + o.folder + ": " + error.message());

  job_summary done[2];
  for (int k = 0; k < 2; ++k) {
    stage("%s job", job_names[k]);
    without_reports([&] { run_mill(o.jobs[k], &done[k]); });
  }

  const job_summary &first = done[0], &second = done[1];
  if (machine_text(first) == machine_text(second))
    kel::report("wrote %s and %s %s\n", first.output.c_str(), second.output.c_str(), machine_text(first).c_str());
  else
    kel::report("wrote %s %s and %s %s\n", first.output.c_str(), machine_text(first).c_str(), second.output.c_str(),
                machine_text(second).c_str());
  double cutting = 0, travel = 0, seconds = 0;
  for (int k = 0; k < 2; ++k) {
    const job_summary &s = done[k];
    kel::report("   %s: %s\n", job_names[k], cut_text(o.jobs[k], s).c_str());
    kel::report("      segments: %lu, points: %lu\n", s.segments, s.points);
    kel::report("      cutting: %.1f mm, travel: %.1f mm\n", s.cutting, s.travel);
    kel::report("      estimated time: %s\n", time_text(s.seconds, s.speed, s.rapid).c_str());
    for (const std::string &line : s.lines) kel::report("      %s\n", line.c_str());
    kel::report("      preview: %s\n", o.jobs[k].preview.c_str());
    cutting += s.cutting;
    travel += s.travel;
    seconds += s.seconds;
  }
  const bool change = o.jobs[0].trace.tool != o.jobs[1].trace.tool;
  kel::report("   total: cutting %.1f mm, travel %.1f mm, estimated time %s%s\n", cutting, travel,
              duration(seconds).c_str(), change ? ", and one change of tool" : "");
  return 0;
}

}  // namespace cli
