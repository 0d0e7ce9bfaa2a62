// kel board: the traces and the cut-out of one board, each milled as kel mill mills it, into one
// folder, with one report. Both jobs are planned and checked before either is written, and the
// folder gets all their files or none of them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kel/jobs/design.h"
#include "kel/jobs/measure.h"
#include "kel/jobs/mill.h"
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

// A file of the folder's name is refused before anything is read.
void check_folder(const kel_board_settings &s) {
  std::error_code error;
  if (fs::exists(s.folder, error) && !fs::is_directory(s.folder, error))
    kel_refuse("can't write into " + s.folder + ": it is not a folder");
}

// A job the area check applies to: one with points, all of them mapped (the writer refuses the rest).
bool measured(const kel_job_measure &j) {
  if (!j.complete) return false;
  for (const kel_job_figures &f : j.phases)
    if (f.points) return true;
  return false;
}

// The job's origin: where its grid's origin lies less its pad (padding, half a pixel and unit).
double origin_of(const kel::mill_plan &p, int axis) { return (axis ? p.job.job.ymin : p.job.job.xmin) - p.pad[axis]; }

// The one origin, as --origin takes it, at which both jobs lie in their machines' work areas:
// each axis moved by the least that brings both in, checked where they would be written (one
// unit further in at a time, for the truncation of the written coordinates). Empty when none is.
std::string joint_origin(const kel_board_settings &s, const kel::mill_plan plan[2]) {
  double low[2], high[2], step = 0;
  for (int a = 0; a < 2; ++a) {
    low[a] = -HUGE_VAL, high[a] = HUGE_VAL;
    for (int k = 0; k < 2; ++k) {
      if (!measured(plan[k].measure)) continue;
      const double o = origin_of(plan[k], a);
      low[a] = std::fmax(low[a], o - plan[k].measure.low[a]);
      high[a] = std::fmin(high[a], s.jobs[k].machine.area[a] + o - plan[k].measure.high[a]);
    }
    if (low[a] > high[a]) return "";
  }
  for (const kel_mill_settings &job : s.jobs) step = std::fmax(step, 1 / job.machine.units);
  double at[2], inward[2];
  for (int a = 0; a < 2; ++a) {
    const double o = origin_of(plan[0], a);
    at[a] = o < low[a] ? low[a] : o > high[a] ? high[a] : o;
    inward[a] = o < low[a] ? step : o > high[a] ? -step : 0;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string text[2];
    for (int a = 0; a < 2; ++a) text[a] = kel::mm_text(at[a] + attempt * inward[a]);
    bool fits = true;
    for (int k = 0; k < 2 && fits; ++k) {
      if (!measured(plan[k].measure)) continue;
      kel_vars v = plan[k].job.job;  // shares the path; only the grid's origin moves
      v.xmin = std::strtod(text[0].c_str(), nullptr) + plan[k].pad[0];
      v.ymin = std::strtod(text[1].c_str(), nullptr) + plan[k].pad[1];
      const kel_job_measure there = kel_measure_job(&v, s.jobs[k].direction, s.jobs[k].machine.units, 0);
      fits = there.complete && kel::inside(there, s.jobs[k].machine);
    }
    if (fits) return text[0] + "," + text[1];
  }
  return "";
}

// Where no origin fits: the smallest installed machine whose work area holds both jobs
// together, as "; the NAME's work area (X x Y mm) holds them: --machine KEY", or "".
std::string larger_machine(const double span[2]) {
  kel_machine best;
  for (const auto &file : kel_data_files(kel_machine_folders(), ".toml", "machine")) {
    const kel_machine m = kel_read_machine(file.second.c_str());
    if (m.area[0] >= span[0] && m.area[1] >= span[1] &&
        (best.key.empty() || m.area[0] * m.area[1] < best.area[0] * best.area[1]))
      best = m;
  }
  if (best.key.empty()) return "";
  char text[512];
  snprintf(text, sizeof text, "; the %s's work area (%.1f x %.1f mm) holds them: --machine %s", best.name.c_str(),
           best.area[0], best.area[1], best.key.c_str());
  return text;
}

// Both jobs in their machines' work areas, checked together so that the origin suggested for
// one fits the other too.
void check_areas(const kel_board_settings &s, const kel::mill_plan plan[2]) {
  for (int k = 0; k < 2; ++k) {
    const kel_job_measure &j = plan[k].measure;
    const kel_machine &m = s.jobs[k].machine;
    if (!measured(j) || kel::inside(j, m)) continue;
    char line[512];
    snprintf(line, sizeof line,
             "%s: job leaves the work area of the %s (%.1f x %.1f mm): x %.2f to %.2f mm, y %.2f to %.2f mm",
             job_names[k], m.name.c_str(), m.area[0], m.area[1], j.low[0], j.high[0], j.low[1], j.high[1]);
    std::string hint = kel::forced;
    if (!s.jobs[k].force) {
      const std::string fits = joint_origin(s, plan);
      if (!fits.empty()) {
        hint = " (--origin " + fits + " would fit both jobs; --force to write anyway)";
      } else {
        // Both jobs' extents about one origin.
        double span[2];
        for (int a = 0; a < 2; ++a) {
          double low = HUGE_VAL, high = -HUGE_VAL;
          for (int i = 0; i < 2; ++i) {
            if (!measured(plan[i].measure)) continue;
            low = std::fmin(low, plan[i].measure.low[a] - origin_of(plan[i], a));
            high = std::fmax(high, plan[i].measure.high[a] - origin_of(plan[i], a));
          }
          span[a] = high - low;
        }
        char text[256];
        snprintf(text, sizeof text, " (no origin fits both jobs: together they span %.2f x %.2f mm", span[0], span[1]);
        hint = text + larger_machine(span) + "; --force to write anyway)";
      }
    }
    kel::machine_limit(s.jobs[k].force, false, line, hint);
  }
}

// The folder held by this run alone while it writes: an exclusive lock on a file in it, which a
// second run waits for (saying which process holds it). The folder is made when missing; the
// lock file, and a folder made here, go again when the run ends, written or refused.
class folder_lock {
 public:
  explicit folder_lock(const std::string &folder)
      : folder_(folder), file_((fs::path(folder) / ".kel-board.lock").string()) {
    held = this;
    static bool registered = false;
    if (!registered)
      std::atexit([] {
        if (held) held->release();
      });
    registered = true;
    bool told = false;
    for (;;) {
      std::error_code error;
      if (!fs::is_directory(folder_, error)) {
        if (!fs::create_directories(folder_, error)) {
          if (!fs::is_directory(folder_, error))
            kel_refuse("can't make the folder " + folder_ + ": " + error.message());
        } else {
          made_ = true;
        }
      }
      fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        if (errno == ENOENT) continue;  // the folder went with the run that made it
        refuse();
      }
      if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) refuse();
        if (!told) {
          char pid[32] = "";
          const ssize_t n = pread(fd_, pid, sizeof pid - 1, 0);
          pid[n > 0 ? n : 0] = 0;
          pid[strcspn(pid, "\n")] = 0;
          kel::notice("kel: waiting for the run of kel board that is writing into %s%s%s%s\n", folder_.c_str(),
                      *pid ? " (process " : "", pid, *pid ? ")" : "");
          told = true;
        }
        if (flock(fd_, LOCK_EX) != 0) refuse();
      }
      // The run before may have removed the file as it finished: a lock counts on the file in the folder.
      struct stat a, b;
      if (fstat(fd_, &a) == 0 && stat(file_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) break;
      ::close(fd_);
      fd_ = -1;
    }
    char pid[32];
    const int n = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid, size_t(n), 0) != n) {
      // The holder's number is for the notice alone.
    }
  }
  ~folder_lock() { release(); }
  folder_lock(const folder_lock &) = delete;
  folder_lock &operator=(const folder_lock &) = delete;
  void keep_folder() { made_ = false; }

 private:
  static inline folder_lock *held = nullptr;
  std::string folder_, file_;
  int fd_ = -1;
  bool made_ = false;

  [[noreturn]] void refuse() {
    const std::string why = strerror(errno);
    kel_refuse("can't lock the folder " + folder_ + ": " + why);
  }
  // Removed before it is unlocked, so that a run waiting for it sees it gone and takes a new one.
  void release() {
    if (held == this) held = nullptr;
    if (fd_ >= 0) {
      unlink(file_.c_str());
      ::close(fd_);
      fd_ = -1;
    }
    if (made_) rmdir(folder_.c_str());  // only when empty: never another run's files
    made_ = false;
  }
};

// The drill job's part of a design's report, in the order it is milled.
struct drilled {
  const kel_drill_settings *settings = nullptr;
  std::vector<kel_drill_job> jobs;
  std::string output, preview;
};

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void report_drills(const drilled &d, double *cutting, double *travel, double *seconds, const char *name = "drills",
                   const std::string &extra = "") {
  size_t holes = 0, slots = 0;
  double time = 0;
  kel_job_figures all;
  for (const kel_drill_job &j : d.jobs) {
    holes += j.holes.size();
    slots += j.slots.size();
    time += j.seconds;
    all.segments += j.figures.segments;
    all.points += j.figures.points;
    all.cutting += j.figures.cutting;
    all.travel += j.figures.travel;
  }
  kel::report("   %s: %s and %s, %s\n", name, plural(holes, "hole", "holes").c_str(),
              plural(slots, "slot", "slots").c_str(), plural(d.jobs.size(), "tool", "tools").c_str());
  for (const kel_drill_job &j : d.jobs) {
    const bool own = j.output != d.output;
    kel::report("      %s%s%s\n", j.lines[0].c_str(), own ? ", " : "", own ? j.output.c_str() : "");
    for (size_t k = 1; k < j.lines.size(); ++k) kel::report("      %s\n", j.lines[k].c_str());
  }
  if (!extra.empty()) kel::report("      %s\n", extra.c_str());
  kel::report("      segments: %lu, points: %lu\n", all.segments, all.points);
  kel::report("      cutting: %.1f mm, travel: %.1f mm\n", all.cutting, all.travel);
  kel::report("      estimated time: %s\n", kel_time_text(time, d.settings->speed, d.settings->machine.rapid).c_str());
  kel::report("      preview: %s\n", d.preview.c_str());
  *cutting += all.cutting;
  *travel += all.travel;
  *seconds += time;
}

void report_job(const kel_mill_settings &job, const kel_mill_result &r, const char *name) {
  kel::report("   %s: %s\n", name, cut_text(job, r).c_str());
  kel::report("      segments: %lu, points: %lu\n", r.figures.segments, r.figures.points);
  kel::report("      cutting: %.1f mm, travel: %.1f mm\n", r.figures.cutting, r.figures.travel);
  kel::report("      estimated time: %s\n", kel_time_text(r.seconds, job.speed, job.machine.rapid).c_str());
  for (const std::string &line : r.lines) kel::report("      %s\n", line.c_str());
  kel::report("      preview: %s\n", job.preview.c_str());
}

// The bottom side, when milled: its job and the pins.
struct sides {
  kel_mill_settings bottom;
  kel::mill_plan plan;
  kel_mill_result done;
  drilled pins;
  kel_drill_settings pin;
  std::string turn;  // the flip axis: "x = 20.000 mm"
};

// "A and B", "A, B and C".
std::string listed(const std::vector<std::string> &items) {
  std::string text;
  for (size_t k = 0; k < items.size(); ++k) text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  return text;
}

std::string drill_files(const drilled &d) {
  return d.jobs.front().output == d.output
             ? d.output
             : kel_tool_job_file(d.output, "*") + " (" + plural(d.jobs.size(), "file", "files") + ")";
}

// A design's report: its files and frame, then the jobs in the order a board is milled: pins,
// traces, drills, the bottom, cut-out (those there are).
void report_design(const kel_board_settings &s, const std::vector<std::string> &lines, const kel_mill_result done[2],
                   const drilled &d, const sides *two) {
  for (const std::string &line : lines) kel::report("%s\n", line.c_str());
  const std::string machine = machine_text(s.jobs[0].machine);
  const bool pins = two && !two->pins.jobs.empty();
  std::vector<std::string> files, names;
  if (pins) files.push_back(drill_files(two->pins)), names.push_back("pins");
  files.push_back(done[0].output), names.push_back("traces");
  if (!d.jobs.empty()) files.push_back(drill_files(d)), names.push_back("drills");
  if (two) files.push_back(two->done.output), names.push_back("bottom");
  files.push_back(done[1].output), names.push_back("cut-out");
  std::string order;
  for (const std::string &name : names) order += (order.empty() ? "" : ", ") + name;
  kel::report("wrote %s %s, in the order to mill them: %s\n", listed(files).c_str(), machine.c_str(), order.c_str());
  double cutting = 0, travel = 0, seconds = 0;
  // The tools in the order they are used, for the changes between them.
  std::vector<std::string> tools;
  auto mill = [](double mm) { return kel::mm_text(mm) + " end mill"; };
  auto drill_tools = [&](const drilled &holes) {
    for (const kel_drill_job &j : holes.jobs) tools.push_back(j.milled ? mill(j.diameter) : j.tool);
  };
  if (pins) {
    char depth[256];
    snprintf(depth, sizeof depth, "%s mm deep: the board's %s mm and %s mm into the spoilboard",
             kel::mm_text(two->pin.depth).c_str(), kel::mm_text(two->pin.depth - s.pin_depth).c_str(),
             kel::mm_text(s.pin_depth).c_str());
    report_drills(two->pins, &cutting, &travel, &seconds, "pins", depth);
    drill_tools(two->pins);
  }
  for (int k = 0; k < 2; ++k) {
    if (k == 1 && !d.jobs.empty()) {
      report_drills(d, &cutting, &travel, &seconds);
      drill_tools(d);
    }
    if (k == 1 && two) {
      kel::report("   turn the board over about %s%s, then run %s\n", two->turn.c_str(), pins ? " onto the pins" : "",
                  two->done.output.c_str());
      report_job(two->bottom, two->done, "bottom");
      tools.push_back(mill(double(two->bottom.isolate.tool)));
      cutting += two->done.figures.cutting;
      travel += two->done.figures.travel;
      seconds += two->done.seconds;
      kel::report("   turn it back over%s, then run %s\n", pins ? " onto the pins" : " as it was",
                  done[1].output.c_str());
    }
    report_job(s.jobs[k], done[k], job_names[k]);
    tools.push_back(mill(double(s.jobs[k].isolate.tool)));
    cutting += done[k].figures.cutting;
    travel += done[k].figures.travel;
    seconds += done[k].seconds;
  }
  size_t changes = 0;
  for (size_t k = 1; k < tools.size(); ++k) changes += tools[k] != tools[k - 1];
  kel::report("   total: cutting %.1f mm, travel %.1f mm, estimated time %s%s\n", cutting, travel,
              kel_duration(seconds).c_str(),
              changes ? (", and " + plural(changes, "change", "changes") + " of tool").c_str() : "");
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

std::optional<kel_setting_fault> kel_check_sides(const kel_board_settings *s) {
  auto fault = [](const char *setting, const std::string &text) {
    return std::optional<kel_setting_fault>(kel_setting_fault{setting, text, false});
  };
  const bool design = !s->design.copper.empty();
  if (s->flip != "x" && s->flip != "y") return fault("flip", "{flip} must be x or y, not " + s->flip);
  if (s->flip_axis && !std::isfinite(*s->flip_axis))
    return fault("flip_axis", "{flip_axis} must be finite, in mm, not " + kel::shown(*s->flip_axis));
  if (s->pins != 0 && s->pins != 2 && s->pins != 4)
    return fault("pins", "{pins} must be 0, 2 or 4, not " + std::to_string(s->pins));
  if (!std::isfinite(s->pin_diameter) || !(s->pin_diameter > 0))
    return fault("pin_diameter",
                 "{pin_diameter} must be a finite diameter above 0 mm, not " + kel::shown(s->pin_diameter));
  if (!std::isfinite(s->pin_depth) || !(s->pin_depth >= 0))
    return fault("pin_depth", "{pin_depth} must be a finite depth of 0 mm or more, not " + kel::shown(s->pin_depth));
  if (design && !s->bottom.empty())
    return fault("bottom", "{bottom} is the bottom image of a board of images: a design's is its bottom copper layer");
  if (!design && s->two_sided && s->bottom.empty())
    return fault("two_sided", "{two_sided} mills a design's bottom copper: for images give {bottom}");
  if (s->pins && !design) return fault("pins", "{pins} need a design's outline: give the design, not images");
  if (s->pins && !s->two_sided) return fault("pins", "{pins} are for a two-sided board: give {two_sided}");
  if (s->flip_axis && !s->two_sided && s->bottom.empty())
    return fault("flip_axis", "{flip_axis} is for a two-sided board: give {two_sided}");
  return std::nullopt;
}

void kel_board(kel_board_settings *s) {
  const bool design = !s->design.copper.empty();
  if (const std::optional<kel_setting_fault> f = kel_check_sides(s)) kel_refuse(kel_fault_line(*f));
  const bool two = (design && s->two_sided) || !s->bottom.empty();
  kel::design_board d;
  if (design) {
    check_folder(*s);
    kel::prepare_design(*s, d);
  }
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
  // Four names, but links in the folder can make two of them one file.
  const std::string *outs[4] = {&s->jobs[0].output, &s->jobs[0].preview, &s->jobs[1].output, &s->jobs[1].preview};
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (kel::same_output(*outs[a], *outs[b])) kel_refuse("can't write " + *outs[b] + ": it is " + *outs[a]);
  check_folder(*s);
  check_images(*s);
  // The bottom side: the traces' settings on the mirrored copper, at the origin that lands it
  // mirrored about the axis.
  sides bottom;
  if (two) {
    kel::prepare_sides(*s, d);
    kel_mill_settings &job = bottom.bottom;
    job = s->jobs[0];
    job.isolate.input = d.bottom;
    job.isolate.dpi = d.bottom_dpi;
    job.origin = d.bottom_origin;
    const std::string base = (fs::path(s->folder) / "bottom").string();
    job.output = base + (job.machine.gcode() ? ".nc" : ".rml");
    job.preview = base + ".png";
    char turn[64];
    snprintf(turn, sizeof turn, "%c = %.3f mm", d.flip ? 'y' : 'x', d.axis);
    bottom.turn = turn;
    std::vector<std::string> inputs = {s->jobs[0].isolate.input, s->jobs[1].isolate.input, s->bottom, s->design.bottom};
    for (const std::string *out : {&job.output, &job.preview})
      for (const std::string &input : inputs)
        if (!input.empty() && kel::same_file(input.c_str(), out->c_str()))
          kel_refuse("can't write " + *out + ": it is an input file");
  }
  drilled drills;
  kel_drill_settings drill;
  if (design) {
    const std::string base = (fs::path(s->folder) / "drills").string();
    drills.output = drill.output = base + (s->jobs[0].machine.gcode() ? ".nc" : ".rml");
    drills.preview = base + ".png";
    std::vector<std::string> inputs = {s->design.copper, s->design.outline};
    inputs.insert(inputs.end(), s->design.drills.begin(), s->design.drills.end());
    for (const std::string *out : {&s->jobs[0].output, &s->jobs[0].preview, &s->jobs[1].output, &s->jobs[1].preview,
                                   &drills.output, &drills.preview})
      for (const std::string &input : inputs)
        if (kel::same_file(input.c_str(), out->c_str())) kel_refuse("can't write " + *out + ": it is an input file");
  }

  // Both jobs planned and checked against their machines before either is written.
  kel::mill_plan plan[2];
  for (int k = 0; k < 2; ++k) {
    kel::stage("%s job", job_names[k]);
    kel::without_reports([&] { plan[k] = kel::plan_mill(s->jobs[k], false); });
  }
  check_areas(*s, plan);
  if (two) {
    kel::stage("bottom job");
    kel::without_reports([&] { bottom.plan = kel::plan_mill(bottom.bottom, false); });
    const kel_job_measure &j = bottom.plan.measure;
    const kel_machine &m = bottom.bottom.machine;
    if (measured(j) && !kel::inside(j, m)) {
      char line[512];
      snprintf(line, sizeof line,
               "bottom: job leaves the work area of the %s (%.1f x %.1f mm): x %.2f to %.2f mm, y %.2f to %.2f mm",
               m.name.c_str(), m.area[0], m.area[1], j.low[0], j.high[0], j.low[1], j.high[1]);
      kel::machine_limit(bottom.bottom.force, false, line,
                         bottom.bottom.force ? std::string(kel::forced)
                                             : " (mirrored about " + bottom.turn +
                                                   ": another --flip-axis or --origin; --force to write anyway)");
    }
  }
  if (design) {
    kel::stage("drill job");
    const std::string output = drill.output;
    drills.jobs = kel::plan_design_drills(*s, d, drill);
    drill.output = output;
    drills.settings = &drill;
  }
  if (!d.pins.empty()) {
    // The pins through the board into the spoilboard, as the drill job drills its holes.
    kel::stage("pins job");
    kel_drill_settings &pin = bottom.pin;
    pin = drill;
    pin.inputs.clear();
    pin.depth = drill.depth + s->pin_depth;
    const std::string base = (fs::path(s->folder) / "pins").string();
    bottom.pins.output = pin.output = base + (s->jobs[0].machine.gcode() ? ".nc" : ".rml");
    bottom.pins.preview = base + ".png";
    kel_drill_file f;
    f.file = "pins";
    for (const std::array<double, 2> &p : d.pins) {
      kel_drill_hole h;
      h.x = p[0], h.y = p[1], h.diameter = s->pin_diameter, h.tool = 1;
      f.holes.push_back(h);
    }
    const std::array<double, 2> origin = s->jobs[0].origin.value_or(std::array<double, 2>{0, 0});
    bottom.pins.jobs = kel_plan_drill({f}, &pin);
    kel::check_drill_area(bottom.pins.jobs, &pin, &origin);
    pin.output = bottom.pins.output;
    bottom.pins.settings = &pin;
  }

  // All the files complete, then all renamed into place; a refusal or a failed write leaves the
  // folder as it was. The jobs in the order a board is milled: traces, drills, cut-out.
  folder_lock lock(s->folder);
  kel_mill_result done[2];
  {
    kel::output_set files;
    if (!bottom.pins.jobs.empty())
      kel::without_reports([&] {
        kel::write_drill_jobs(bottom.pins.jobs, &bottom.pin);
        kel::write_drill_preview(bottom.pins.jobs, d, bottom.pin.direction == kel_climb ? 1 : 0, bottom.pins.preview);
      });
    for (int k = 0; k < 2; ++k) {
      if (k == 1 && two) kel::without_reports([&] { bottom.done = kel::write_mill(bottom.bottom, bottom.plan); });
      if (k == 1 && !drills.jobs.empty())
        kel::without_reports([&] {
          kel::write_drill_jobs(drills.jobs, &drill);
          kel::write_drill_preview(drills.jobs, d, drill.direction == kel_climb ? 1 : 0, drills.preview);
        });
      if (design && k == 1) {
        // A design's cut-out drawn over the copper, not the interior it was traced from.
        kel_mill_settings job = s->jobs[k];
        job.preview.clear();
        kel::without_reports([&] {
          done[k] = kel::write_mill(job, plan[k]);
          kel_overlay_settings drawing;
          drawing.tool = job.isolate.tool;
          kel_write_job_preview(&plan[k].traced, d.copper.c_str(), d.dpi, false, job.direction,
                                s->jobs[k].preview.c_str(), &drawing);
        });
        continue;
      }
      kel::without_reports([&] { done[k] = kel::write_mill(s->jobs[k], plan[k]); });
    }
    files.commit();
  }
  lock.keep_folder();
  if (design) {
    report_design(*s, kel::design_lines(*s, d), done, drills, two ? &bottom : nullptr);
    kel::finish();
  } else if (two) {
    report_design(*s, {}, done, drills, &bottom);
    kel::finish();
  } else {
    report(*s, done);
  }
}
