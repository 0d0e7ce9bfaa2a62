// Tool files: end mills, V-bits and drills read as strictly as the machine files and found by
// name in the tool folders; the width a tool cuts at a depth, and a job's settings from a tool.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kel/jobs/measure.h"
#include "kel/jobs/settings.h"
#include "kel/jobs/toml_file.h"
#include "kel/kel.h"

namespace fs = std::filesystem;

namespace {

// The tables of a tool file and their keys; "" holds the keys outside any table.
const std::map<std::string, std::vector<std::string>> known = {
    {"", {"name", "kind", "diameter", "flutes", "flute-length", "angle", "tip"}},
    {"feeds", {"speed", "plunge", "rpm"}},
};

constexpr double pi = 3.14159265358979323846;

// The depth of the job's cut: the cut-out's depth, else the cut depth (given, or the image's
// default 0.1 mm) as the machine's file writes it.
double cut_depth(const kel_mill_settings &s) {
  if (s.isolate.depth) return *s.isolate.depth;
  const double zmin = s.zmin.value_or(-0.1);
  const double written = s.machine.units > 0 ? kel::written_depth(zmin, s.machine) : zmin;
  return std::isfinite(written) ? -written : -zmin;
}

std::string mm(double value, const char *format) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

kel_tool kel_read_tool(const char *file) {
  kel::toml_file r(file, known, "tool");
  kel_tool t;
  t.file = file;
  t.key = fs::path(file).stem().string();
  t.name = r.text("name", "the tool's name");
  t.kind = r.text("kind", "flat, ball, v-bit or drill", {"flat", "ball", "v-bit", "drill"});
  t.diameter = r.number("diameter", 0, false, "a diameter in mm above 0");
  t.flutes = r.whole("flutes", 1, 99, "a whole number of flutes from 1 to 99");
  if (r.find("flute-length")) t.flute_length = r.number("flute-length", 0, false, "a length in mm above 0");
  for (const char *only : {"angle", "tip"})
    if (!t.v_bit() && r.find(only)) r.fault(r.key_at(only), std::string(only) + " is for v-bit tools only");
  if (t.v_bit()) {
    t.angle = r.number("angle", 1, true, "an included angle in degrees from 1 to 179");
    if (t.angle > 179)
      r.fault(r.given("angle").source(),
              "angle must be an included angle in degrees from 1 to 179, not " + kel::shown(r.given("angle")));
    t.tip = r.number("tip", 0, true, "a diameter in mm of at least 0");
    if (!(t.tip < t.diameter))
      r.fault(r.given("tip").source(), "tip must be below the diameter, " + kel::exact(t.diameter, 0) + " mm, not " +
                                           kel::shown(r.given("tip")));
  }
  if (r.find("feeds.speed")) t.speed = r.number("feeds.speed", 0, false, "a speed in mm/s above 0");
  if (r.find("feeds.plunge")) t.plunge = r.number("feeds.plunge", 0, false, "a speed in mm/s above 0");
  if (r.find("feeds.rpm")) t.rpm = r.number("feeds.rpm", 0, false, "a speed in rpm above 0");
  return t;
}

std::vector<std::string> kel_tool_folders() { return kel_data_folders("KEL_TOOLS", "tools"); }

bool kel_find_tool(const char *name, kel_tool *t) {
  return kel::find_data_file(name, kel_tool_folders(), "tool", kel_read_tool, t);
}

std::string kel_tool_text(const kel_tool &t) {
  char text[128];
  if (t.v_bit())
    snprintf(text, sizeof text, "%g mm %g-degree V-bit", t.tip, t.angle);
  else
    snprintf(text, sizeof text, "%g mm %s", t.diameter,
             t.kind == "drill"  ? "drill"
             : t.kind == "ball" ? "ball end mill"
                                : "flat end mill");
  return text;
}

double kel_tool_width(const kel_tool &t, double depth) {
  if (t.v_bit()) return std::fmin(t.diameter, t.tip + 2 * depth * std::tan(t.angle / 2 * pi / 180));
  if (t.kind == "ball" && depth < t.diameter / 2) return 2 * std::sqrt(depth * (t.diameter - depth));
  return t.diameter;
}

double kel_tool_reach(const kel_tool &t) {
  double reach = t.flute_length.value_or(std::numeric_limits<double>::infinity());
  if (t.v_bit()) reach = std::fmin(reach, (t.diameter - t.tip) / (2 * std::tan(t.angle / 2 * pi / 180)));
  return reach;
}

std::optional<kel_setting_fault> kel_use_tool(kel_mill_settings *s, const kel_tool &t, bool keep_speed) {
  if (t.kind == "drill")
    return kel::fault("tool", "{tool} the " + kel_tool_text(t) + " drills holes: give an end mill or a V-bit");
  kel_mill_settings use = *s;
  const kel_machine &m = use.machine;
  use.bit = t;
  if (use.width) {
    const double w = *use.width;
    std::optional<kel_setting_fault> f;
    if ((f = kel::range(std::isfinite(w) && w > 0, "width", "a finite width above 0 mm", kel::shown(w)))) return f;
    if (!t.v_bit()) return kel::fault("width", "{width} sets the depth of a V-bit's cut: give a V-bit as {tool}");
    if (use.zmin) return kel::fault("width", "{width} and {zmin} both set the cut depth: give one of them");
    if (use.isolate.depth) return kel::fault("width", "{width} and {depth} both set the cut depth: give one of them");
    const std::string bit = "the " + kel_tool_text(t);
    if (w < t.tip)
      return kel::fault("width", "{width} " + kel::exact(w, 0) + " mm is narrower than the " + kel::exact(t.tip, 0) +
                                     " mm tip of " + bit);
    const double depth = (w - t.tip) / (2 * std::tan(t.angle / 2 * pi / 180));
    if (depth > kel_tool_reach(t))
      return kel::fault("width", "{width} " + kel::exact(w, 0) + " mm takes a cut " + mm(depth, "%.3g") +
                                     " mm deep, and " + bit + " cuts at most " + mm(kel_tool_reach(t), "%.3g") +
                                     " mm deep (" + mm(kel_tool_width(t, kel_tool_reach(t)), "%.4g") + " mm wide)");
    // The whole units of depth nearest the width: of the two around the exact depth, the one
    // whose cut is nearer the width asked, refused when even that misses it by more than a unit.
    const double below = std::floor(depth * m.units), above = below + 1;
    const double cut_below = kel_tool_width(t, below / m.units), cut_above = kel_tool_width(t, above / m.units);
    const bool deeper = std::fabs(cut_above - w) < std::fabs(cut_below - w);
    const double units = deeper ? above : below, cut = deeper ? cut_above : cut_below;
    if (units < 1)
      return kel::fault("width", "{width} " + kel::exact(w, 0) + " mm takes no depth of " + bit + " on " +
                                     kel::machine_unit(m) + ": ask a wider cut");
    if (std::fabs(cut - w) > 1 / m.units)
      return kel::fault("width", "{width} " + kel::exact(w, 0) + " mm is not cut within a unit by " + bit + " on " +
                                     kel::machine_unit(m) + ": a unit deeper or shallower cuts " +
                                     mm(cut_below, "%.4g") + " or " + mm(cut_above, "%.4g") + " mm");
    // The writers truncate the depth toward 0 in single precision: a quarter unit more where
    // that would drop a unit.
    use.zmin = -units / m.units;
    if (kel::written_depth(*use.zmin, m) != *use.zmin) use.zmin = -(units + 0.25) / m.units;
  }
  const double depth = cut_depth(use);
  // To the thousandth of a mm, as the reports show the tool.
  use.isolate.tool = static_cast<float>(std::round(kel_tool_width(t, std::fmax(depth, 0)) * 1000) / 1000);
  if (t.speed && !keep_speed) {
    double speed = std::fmin(*t.speed, m.fastest);
    if (!m.gcode()) speed = std::fmin(speed, m.plunge);
    use.speed = static_cast<float>(speed);
  }
  // RML plunges at the cutting speed: its plunge stays the machine's limit.
  if (t.plunge && m.gcode()) use.machine.plunge = std::fmin(*t.plunge, m.plunge);
  if (t.rpm && m.gcode()) use.machine.spindle = *t.rpm;
  if (t.flute_length && !use.part.flute) use.part.flute = t.flute_length;
  *s = use;
  return std::nullopt;
}

std::optional<kel_setting_fault> kel_use_fine_tool(kel_mill_settings *s, const kel_tool &t) {
  if (std::optional<kel_setting_fault> f = kel::range(std::isfinite(t.diameter) && t.diameter > 0, "fine_tool",
                                                      "a finite diameter above 0 mm", kel::shown(t.diameter)))
    return f;
  if (t.kind == "drill")
    return kel::fault("fine_tool",
                      "{fine_tool} the " + kel_tool_text(t) + " drills holes: give an end mill or a V-bit");
  s->fine_tool = t;
  // To the thousandth of a mm, as the main tool's.
  s->fine_width = std::round(kel_tool_width(t, std::fmax(cut_depth(*s), 0)) * 1000) / 1000;
  return std::nullopt;
}

std::string kel_tool_line(const kel_mill_settings &s) {
  if (!s.bit) return "";
  const kel_tool &t = *s.bit;
  std::string line = "tool: " + kel_tool_text(t);
  if (t.v_bit() && !s.isolate.depth) {
    const double depth = cut_depth(s);
    line += ", cut " + mm(s.isolate.tool, "%.2f") + " mm wide at " + mm(depth, "%.3f") + " mm deep";
  }
  return line;
}
