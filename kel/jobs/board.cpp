// kel board: the traces and the cut-out of one board, each milled as kel mill mills it, into one
// folder, with one report.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kel/support/output.h"
#include "kel/support/text.h"

namespace fs = std::filesystem;

namespace {

const char *const job_names[2] = {"traces", "cutout"};

// "for the iModela (0.01 mm per unit)", as kel mill names the machine.
std::string machine_text(const kel_machine &m) {
  char text[256];
  if (m.gcode())
    snprintf(text, sizeof text, "for the %s (G-code, mm)", m.name.c_str());
  else
    snprintf(text, sizeof text, "for the %s (%g mm per unit)", m.name.c_str(), 1 / m.units);
  return text;
}

// The tool and the cut: "0.8 mm tool, 1 pass, 1.7 mm deep in steps of 0.6 mm".
std::string cut_text(const kel_mill_settings &o, const kel_mill_result &r) {
  char text[256];
  const kel_isolate_settings &t = o.isolate;
  int n = snprintf(text, sizeof text, "%g mm tool, %d pass%s, ", double(t.tool), r.passes, r.passes == 1 ? "" : "es");
  if (t.depth && t.step && *t.step < *t.depth)
    snprintf(text + n, sizeof text - n, "%g mm deep in steps of %g mm", *t.depth, *t.step);
  else
    snprintf(text + n, sizeof text - n, "%g mm deep", t.depth ? *t.depth : -o.zmin.value_or(-0.1));
  return text;
}

// Both images of a board have one size and resolution, so that the jobs line up pixel for pixel.
void check_images(const kel_board_settings &s) {
  kel_vars image[2];
  for (int k = 0; k < 2; ++k) {
    image[k] = init_vars();
    const kel_isolate_settings &t = s.jobs[k].isolate;
    kel::without_reports([&] { kel_read_artwork(&image[k], t.input.c_str(), t.dpi, t.invert ? 1 : 0); });
  }
  auto same = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fmax(std::fabs(a), std::fabs(b)); };
  const kel_vars &a = image[0], &b = image[1];
  if (a.nx == b.nx && a.ny == b.ny && same(a.dx, b.dx) && same(a.dy, b.dy)) return;
  char line[1024];
  snprintf(line, sizeof line,
           "%s (%u x %u px, %.2f x %.2f mm) and %s (%u x %u px, %.2f x %.2f mm) differ: the images of a board's "
           "jobs must have one size and resolution",
           s.jobs[0].isolate.input.c_str(), a.nx, a.ny, a.dx, a.dy, s.jobs[1].isolate.input.c_str(), b.nx, b.ny, b.dx,
           b.dy);
  kel_refuse(line);
}

// The folder, made when missing; a file of its name is refused.
void make_folder(const kel_board_settings &s, bool make) {
  std::error_code error;
  if (!make) {
    if (fs::exists(s.folder, error) && !fs::is_directory(s.folder, error))
      kel_refuse("can't write into " + s.folder + ": it is not a folder");
    return;
  }
  if (!fs::is_directory(s.folder, error) && !fs::create_directories(s.folder, error))
    kel_refuse("can't make the folder " + s.folder + ": " + error.message());
}

void report(const kel_board_settings &s, const kel_mill_result done[2]) {
  const std::string text[2] = {machine_text(s.jobs[0].machine), machine_text(s.jobs[1].machine)};
  if (text[0] == text[1])
    kel::report("wrote %s and %s %s\n", done[0].output.c_str(), done[1].output.c_str(), text[0].c_str());
  else
    kel::report("wrote %s %s and %s %s\n", done[0].output.c_str(), text[0].c_str(), done[1].output.c_str(),
                text[1].c_str());
  double cutting = 0, travel = 0, seconds = 0;
  for (int k = 0; k < 2; ++k) {
    const kel_mill_result &r = done[k];
    const kel_mill_settings &job = s.jobs[k];
    kel::report("   %s: %s\n", job_names[k], cut_text(job, r).c_str());
    kel::report("      segments: %lu, points: %lu\n", r.figures.segments, r.figures.points);
    kel::report("      cutting: %.1f mm, travel: %.1f mm\n", r.figures.cutting, r.figures.travel);
    kel::report("      estimated time: %s\n", kel_time_text(r.seconds, job.speed, job.machine.rapid).c_str());
    for (const std::string &line : r.lines) kel::report("      %s\n", line.c_str());
    kel::report("      preview: %s\n", job.preview.c_str());
    cutting += r.figures.cutting;
    travel += r.figures.travel;
    seconds += r.seconds;
  }
  const bool change = s.jobs[0].isolate.tool != s.jobs[1].isolate.tool;
  kel::report("   total: cutting %.1f mm, travel %.1f mm, estimated time %s%s\n", cutting, travel,
              kel_duration(seconds).c_str(), change ? ", and one change of tool" : "");
}

}  // namespace

void kel_board(kel_board_settings *s) {
  // Each job's files in the folder, named by the job and its machine's dialect.
  for (int k = 0; k < 2; ++k) {
    kel_mill_settings &job = s->jobs[k];
    if (const std::optional<kel_setting_fault> f = kel_check_isolate(&job.isolate))
      kel_refuse(std::string(job_names[k]) + ": " + kel_fault_line(*f));
    const std::string base = (fs::path(s->folder) / job_names[k]).string();
    job.output = base + (job.machine.gcode() ? ".nc" : ".rml");
    job.preview = base + ".png";
  }
  for (const kel_mill_settings &job : s->jobs)
    for (const std::string *out : {&job.output, &job.preview})
      for (const kel_mill_settings &other : s->jobs)
        if (kel::same_file(other.isolate.input.c_str(), out->c_str()))
          kel_refuse("can't write " + *out + ": it is the input file");
  make_folder(*s, false);
  check_images(*s);
  make_folder(*s, true);

  kel_mill_result done[2];
  for (int k = 0; k < 2; ++k) {
    kel::stage("%s job", job_names[k]);
    kel::without_reports([&] { done[k] = kel_mill(&s->jobs[k]); });
  }
  report(*s, done);
}
