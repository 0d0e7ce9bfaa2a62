// kel board on a design's files: the layers and drill files found or named, the copper and the
// board's interior rendered on one frame, the drill files mapped into the jobs' coordinates.
#include "kel/jobs/design.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/support/text.h"

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (char &c : text) c = char(std::tolower((unsigned char)c));
  return text;
}

// The start of a file: enough for the header attributes of a layer or a drill file.
std::string head_of(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(1 << 16, '\0');
  in.read(&text[0], std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return text;
}

// The value of an X2 file function, "%TF.FileFunction,VALUE*%" in a layer or
// "; #@! TF.FileFunction,VALUE" in a drill file; empty without one.
std::string file_function(const std::string &text) {
  const std::string key = "TF.FileFunction,";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t end = text.find_first_of("*\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool starts_with(const std::string &text, const char *start) { return text.rfind(start, 0) == 0; }

// An Excellon file: its first line that is not blank or a comment is M48.
bool excellon_text(const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    line.erase(0, line.find_first_not_of(" \t\r"));
    if (!line.empty() && line[0] != ';') return starts_with(line, "M48");
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

bool ends_with(const std::string &name, const char *end) {
  const size_t n = strlen(end);
  return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
}

bool has(const std::string &name, const char *part) { return name.find(part) != std::string::npos; }

enum role { none, top, bottom, outline, drill };

// A file's part of a design: by its X2 file function where it has one, else by the names KiCad,
// Eagle and Protel give the layers.
role role_of(const std::string &file) {
  const std::string text = head_of(file), name = lower(fs::path(file).filename().string());
  const std::string function = file_function(text);
  // Excellon, whatever its name; a drill file in Gerber form ("Plated,1,2,PTH,Drill") is no layer
  // of the jobs.
  if (excellon_text(text)) return drill;
  if (!kel_is_gerber(file.c_str())) return ends_with(name, ".drl") || ends_with(name, ".xln") ? drill : none;
  if (!function.empty()) {
    if (starts_with(function, "Copper,")) {
      if (has(function, ",Top")) return top;
      if (has(function, ",Bot")) return bottom;
      return none;  // an inner layer
    }
    return starts_with(function, "Profile") ? outline : none;
  }
  if (has(name, "f_cu") || has(name, "f.cu") || ends_with(name, ".gtl")) return top;
  if (has(name, "b_cu") || has(name, "b.cu") || ends_with(name, ".gbl")) return bottom;
  if (has(name, "edge_cuts") || has(name, "edge.cuts") || ends_with(name, ".gko") || ends_with(name, ".gm1"))
    return outline;
  return none;
}

const char *const role_names[] = {"", "top copper layers", "bottom copper layers", "outline layers", ""};
const char *const role_hints[] = {"", "%TF.FileFunction,Copper,L1,Top or a name with F_Cu or .gtl",
                                  "%TF.FileFunction,Copper,...,Bot or a name with B_Cu or .gbl",
                                  "%TF.FileFunction,Profile or a name with Edge_Cuts, .gko or .gm1", ""};
const char *const role_options[] = {"", "--copper", "", "--outline", ""};

// The temporary folder of the rendered layers, removed when the process ends.
std::string rendered;

void remove_rendered() {
  if (rendered.empty()) return;
  std::error_code error;
  fs::remove_all(rendered, error);
  rendered.clear();
}

// The temporary folder made once, removed when the process ends.
void make_rendered() {
  if (!rendered.empty()) return;
  std::error_code error;
  const std::string folder = (fs::temp_directory_path(error) / "kel-board-XXXXXX").string();
  std::vector<char> name(folder.begin(), folder.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) kel_refuse("can't make a temporary folder for the rendered layers");
  rendered = name.data();
  static bool registered = false;
  if (!registered) std::atexit(remove_rendered);
  registered = true;
}

// The grid turned over in place: columns reversed for flip 0 (about a line parallel to y), rows
// for flip 1.
void mirror(kel_vars &v, int flip) {
  for (uint32_t i = 0; i < v.ny; ++i)
    for (uint32_t j = 0; j < v.nx; ++j) {
      const uint32_t ti = flip ? v.ny - 1 - i : i, tj = flip ? j : v.nx - 1 - j;
      if (ti < i || (ti == i && tj <= j)) continue;  // each pair swapped once
      std::swap(v.array[i][j], v.array[ti][tj]);
    }
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

kel_design kel_find_design(const std::string &folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) kel_refuse(folder + ": not a folder of design files");
  std::vector<std::string> files;
  for (const fs::directory_entry &e : fs::directory_iterator(folder, error))
    if (e.is_regular_file(error)) files.push_back(e.path().string());
  if (error) kel_refuse("can't read the folder " + folder + ": " + error.message());
  std::sort(files.begin(), files.end());
  kel_design d;
  d.folder = folder;
  std::string *layer[] = {nullptr, &d.copper, &d.bottom, &d.outline};
  for (const std::string &file : files) {
    const role r = role_of(file);
    if (r == none) continue;
    if (r == drill) {
      d.drills.push_back(file);
      continue;
    }
    if (!layer[r]->empty())
      kel_refuse(folder + ": two " + role_names[r] + ", " + *layer[r] + " and " + file +
                 (role_options[r][0] ? std::string(": give one with ") + role_options[r] : std::string()));
    *layer[r] = file;
  }
  for (const role r : {outline, top})
    if (layer[r]->empty())
      kel_refuse(folder + ": no " + std::string(role_names[r]).substr(0, strlen(role_names[r]) - 1) +
                 " (a Gerber with " + role_hints[r] + "): give it with " + role_options[r]);
  return d;
}

namespace kel {

void prepare_design(kel_board_settings &s, design_board &d) {
  const kel_design &files = s.design;
  for (const std::string *f : {&files.copper, &files.outline})
    if (!kel_is_gerber(f->c_str()) && access(f->c_str(), R_OK) == 0) kel_refuse(*f + ": not a Gerber layer");
  d.dpi = s.jobs[0].isolate.dpi > 0 ? s.jobs[0].isolate.dpi : 1000;
  d.outline = kel_read_outline(files.outline.c_str(), 0.01);
  // The outline's box and the cut-out tool's reach with a millimetre more round it: every
  // layer on this one frame, so that they register by construction.
  const double pad = double(s.jobs[1].isolate.tool) + 1;
  const kel_gerber_frame &box = d.outline.box;
  d.frame = {box.left - pad, box.bottom - pad, box.right + pad, box.top + pad};
  // Room for the pins beyond the board's ends along the flip axis, a millimetre round each.
  if (s.pins) {
    const double more = s.pin_diameter + 1;
    if (s.flip == "y")
      d.frame.left -= more, d.frame.right += more;
    else
      d.frame.bottom -= more, d.frame.top += more;
  }

  make_rendered();
  d.copper = rendered + "/copper.png";
  d.interior = rendered + "/board.png";

  kel_vars copper = init_vars(), interior = init_vars();
  kel::without_reports([&] {
    kel_read_gerber(&copper, files.copper.c_str(), d.dpi, &d.frame);
    if (kel_gerber_file(files.copper.c_str()).polarity == "Negative")
      for (uint32_t i = 0; i < copper.ny; ++i)
        for (uint32_t j = 0; j < copper.nx; ++j) copper.array[i][j] = 255 - copper.array[i][j];
    kel_write_png_K(&copper, d.copper.c_str());
    kel_outline_raster(&interior, &d.outline, files.outline.c_str(), d.dpi, &d.frame);
    kel_write_png_K(&interior, d.interior.c_str());
  });
  kel::stage("rendered %s and %s at %g dpi", files.copper.c_str(), files.outline.c_str(), double(d.dpi));
  for (const std::string &f : files.drills) d.drills.push_back(kel_read_excellon(f.c_str()));
  for (int k = 0; k < 2; ++k) {
    s.jobs[k].isolate.input = k ? d.interior : d.copper;
    s.jobs[k].isolate.dpi = d.dpi;
    s.jobs[k].isolate.invert = false;
  }
}

void prepare_sides(const kel_board_settings &s, design_board &d) {
  const bool design = !s.design.copper.empty();
  d.flip = s.flip == "y" ? 1 : 0;
  const int a = d.flip;
  const std::array<double, 2> origin = s.jobs[0].origin.value_or(std::array<double, 2>{0, 0});
  kel_vars bottom = init_vars();
  if (design) {
    if (s.design.bottom.empty())
      kel_refuse((s.design.folder.empty() ? s.design.copper : s.design.folder) +
                 ": no bottom copper layer to mill (a Gerber with %TF.FileFunction,Copper,...,Bot or a name with "
                 "B_Cu or .gbl)");
    kel::without_reports([&] {
      kel_read_gerber(&bottom, s.design.bottom.c_str(), d.dpi, &d.frame);
      if (kel_gerber_file(s.design.bottom.c_str()).polarity == "Negative")
        for (uint32_t i = 0; i < bottom.ny; ++i)
          for (uint32_t j = 0; j < bottom.nx; ++j) bottom.array[i][j] = 255 - bottom.array[i][j];
    });
    d.bottom_dpi = d.dpi;
  } else {
    const kel_isolate_settings &t = s.jobs[0].isolate;
    kel_vars top = init_vars();
    kel::without_reports([&] {
      kel_read_artwork(&top, t.input.c_str(), t.dpi, t.invert ? 1 : 0);
      kel_read_artwork(&bottom, s.bottom.c_str(), t.dpi, t.invert ? 1 : 0);
    });
    auto same = [](double p, double q) { return std::fabs(p - q) <= 1e-9 * std::fmax(std::fabs(p), std::fabs(q)); };
    if (top.nx != bottom.nx || top.ny != bottom.ny || !same(top.dx, bottom.dx) || !same(top.dy, bottom.dy)) {
      char line[1024];
      snprintf(line, sizeof line,
               "%s (%u x %u px, %.2f x %.2f mm) and %s (%u x %u px, %.2f x %.2f mm) differ: the bottom copper must "
               "have the traces' size and resolution",
               t.input.c_str(), top.nx, top.ny, top.dx, top.dy, s.bottom.c_str(), bottom.nx, bottom.ny, bottom.dx,
               bottom.dy);
      kel_refuse(line);
    }
    d.bottom_dpi = float(25.4 * bottom.nx / bottom.dx);
  }
  mirror(bottom, a);
  make_rendered();
  d.bottom = rendered + "/bottom.png";
  kel::without_reports([&] { kel_write_png_K(&bottom, d.bottom.c_str()); });
  // The grid's extent along the flipped axis: a point at o + u on the top's grid is at o' + W - u
  // on the mirrored one, which is 2 axis - (o + u) for o' = 2 axis - W - o.
  const double extent = a ? bottom.dy : bottom.dx;
  if (s.flip_axis)
    d.axis = *s.flip_axis;
  else if (design)
    d.axis = (a ? (d.outline.box.bottom + d.outline.box.top) / 2 - d.frame.bottom
                : (d.outline.box.left + d.outline.box.right) / 2 - d.frame.left) +
             origin[a];
  else
    d.axis = origin[a] + extent / 2;
  d.bottom_origin = origin;
  d.bottom_origin[a] = 2 * d.axis - extent - origin[a];

  // The pins on the axis line beyond the board's two ends along it, or two pairs mirrored across
  // it; the cut-out's tool, a millimetre and the pin's radius beyond the outline's box.
  if (!design || !s.pins) return;
  const kel_gerber_frame &box = d.outline.box;
  const double left = box.left - d.frame.left + origin[0], right = box.right - d.frame.left + origin[0];
  const double low = box.bottom - d.frame.bottom + origin[1], high = box.top - d.frame.bottom + origin[1];
  const double margin = double(s.jobs[1].isolate.tool) + 1 + s.pin_diameter / 2;
  const double across = a ? (high - low) / 4 : (right - left) / 4;
  for (const double end :
       a ? std::array<double, 2>{left - margin, right + margin} : std::array<double, 2>{low - margin, high + margin}) {
    const std::vector<double> at =
        s.pins == 2 ? std::vector<double>{d.axis} : std::vector<double>{d.axis - across, d.axis + across};
    for (const double c : at) d.pins.push_back(a ? std::array<double, 2>{end, c} : std::array<double, 2>{c, end});
  }
}

void finish() { remove_rendered(); }

std::vector<kel_drill_job> plan_design_drills(const kel_board_settings &s, design_board &d, kel_drill_settings &o) {
  const kel_mill_settings &traces = s.jobs[0], &cutout = s.jobs[1];
  o = s.drill;
  o.inputs = s.design.drills;
  o.machine = traces.machine;
  o.speed = traces.speed;
  o.z_up = traces.z_up;
  o.direction = traces.direction;
  o.force = traces.force;
  o.order = traces.isolate.order;
  if (!s.mill_tool) o.mill_tool = double(cutout.isolate.tool);
  o.depth = cutout.isolate.depth.value_or(o.depth);
  o.mill_step = cutout.isolate.step.value_or(o.depth);
  // The design's (x, y) is the jobs' (x - left, y - bottom), moved by the traces' origin.
  const std::array<double, 2> origin = traces.origin.value_or(std::array<double, 2>{0, 0});
  d.shift[0] = origin[0] - d.frame.left;
  d.shift[1] = origin[1] - d.frame.bottom;
  std::vector<kel_drill_file> mapped = d.drills;
  for (kel_drill_file &f : mapped) {
    for (kel_drill_hole &h : f.holes) h.x += d.shift[0], h.y += d.shift[1];
    for (kel_drill_slot &l : f.slots)
      for (int e = 0; e < 2; ++e) l.x[e] += d.shift[0], l.y[e] += d.shift[1];
  }
  if (mapped.empty()) return {};
  size_t count = 0;
  for (const kel_drill_file &f : mapped) count += f.holes.size() + f.slots.size();
  if (!count) return {};
  std::vector<kel_drill_job> jobs = kel_plan_drill(mapped, &o);
  kel::check_drill_area(jobs, &o, &origin);
  return jobs;
}

void write_drill_preview(const std::vector<kel_drill_job> &jobs, const design_board &d, int direction,
                         const std::string &output) {
  kel_overlay_settings drawing;
  const kel_vars all = kel::all_drill_jobs(jobs);
  for (const kel_drill_job &j : jobs)
    for (const kel_segment_type *seg = j.job.path->first; seg; seg = seg->next)
      drawing.segment_tools.push_back(j.diameter);
  drawing.tool = jobs.front().diameter;
  // The copper's grid placed where the jobs have it: its lower left corner at the traces' origin.
  kel_vars art = init_vars();
  kel::without_reports([&] { kel_read_artwork(&art, d.copper.c_str(), d.dpi, 0); });
  art.xmin = d.frame.left + d.shift[0];
  art.ymin = d.frame.bottom + d.shift[1];
  kel_overlay_picture picture = kel_overlay_job(&art, &all, direction, &drawing);
  kel::without_reports([&] { kel_write_png_rgb(&picture.grid, output.c_str(), picture.rows); });
}

std::vector<std::string> design_lines(const kel_board_settings &s, const design_board &d) {
  std::vector<std::string> out;
  const kel_design &f = s.design;
  out.push_back("design: " + (f.folder.empty() ? f.copper : f.folder));
  out.push_back("   top copper: " + f.copper);
  char line[512];
  if (!d.bottom.empty()) {
    snprintf(line, sizeof line, "   bottom copper: %s, milled mirrored about %c = %.3f mm", f.bottom.c_str(),
             d.flip ? 'y' : 'x', d.axis);
    out.push_back(line);
  } else if (!f.bottom.empty()) {
    out.push_back("   bottom copper: " + f.bottom + ", not milled: one side only");
  }
  snprintf(line, sizeof line, "   outline: %s, %.2f x %.2f mm, %s", f.outline.c_str(),
           d.outline.box.right - d.outline.box.left, d.outline.box.top - d.outline.box.bottom,
           plural(d.outline.loops.size() - 1, "cut-out", "cut-outs").c_str());
  out.push_back(line);
  std::string drills;
  for (const std::string &file : f.drills) drills += (drills.empty() ? "" : ", ") + file;
  out.push_back("   drill files: " + (drills.empty() ? std::string("none") : drills));
  snprintf(line, sizeof line,
           "   frame: %.4f x %.4f mm from (%.4f, %.4f) at %g dpi: the design's (x, y) is the jobs' (x %c %.4f, y %c "
           "%.4f) mm",
           d.frame.right - d.frame.left, d.frame.top - d.frame.bottom, d.frame.left, d.frame.bottom, double(d.dpi),
           d.shift[0] < 0 ? '-' : '+', std::fabs(d.shift[0]), d.shift[1] < 0 ? '-' : '+', std::fabs(d.shift[1]));
  out.push_back(line);
  return out;
}

}  // namespace kel
