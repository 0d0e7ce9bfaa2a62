// Machine definitions: small INI files read by CLI11's INI reader, one machine each, found by
// name in a list of folders or given as a file.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/support/text.h"
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

// A machine file at fault; its message names the file, and the line and key where there is one.
struct machine_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The keys a machine file may hold, as section.key (the first three outside any section).
const char *const known_keys[] = {"name",          "dialect",       "units",        "area.x",      "area.y",
                                  "area.z",        "speed.fastest", "speed.plunge", "speed.rapid", "spindle.rpm",
                                  "spindle.dwell", "travel.height", "gcode.start",  "gcode.end"};

// Strips the carriage return too, so a file with CRLF line ends gives the same keys and values.
// Text of blanks only returns early, which leaves a last character for the second search to find.
std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The lines of the file on which each key is given, and whether its value is a [list]: only a
// lookup in the text, for the messages, after the INI reader has read the items.
struct key_lines {
  // Line numbers count from 1, in file order, so the index into a key's list is its occurrence.
  std::map<std::string, std::vector<int>> lines;
  std::map<std::string, bool> listed;

  explicit key_lines(const std::string &text) {
    std::istringstream in(text);
    std::string line, section;
    for (int number = 1; std::getline(in, line); ++number) {
      line = trimmed(line);
      if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
        section = trimmed(line.substr(1, line.size() - 2));
        // Keys under [default] get no prefix, the same as keys before the first section.
        if (section == "default") section.clear();
        continue;
      }
      const size_t equals = line.find('=');
      if (line.empty() || line[0] == ';' || line[0] == '#' || equals == std::string::npos) continue;
      std::string key = trimmed(line.substr(0, equals));
      // A quoted key is stored without its quotes, to match the name looked up later; the size
      // test keeps a lone quote from passing as a pair.
      if (key.size() > 1 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
        key = key.substr(1, key.size() - 2);
      if (!section.empty()) key = section + "." + key;
      lines[key].push_back(number);
      // The number was pushed just above, so a size of 1 means the first occurrence, and a repeat
      // leaves the flag alone. rfind with position 0 tests only the start of the value.
      if (lines[key].size() == 1) listed[key] = trimmed(line.substr(equals + 1)).rfind('[', 0) == 0;
    }
  }
  int line(const std::string &key, size_t occurrence = 0) const {
    auto found = lines.find(key);
    // 0 stands for a line that is not known, since real ones start at 1; fault then leaves the
    // line out of its message.
    return found != lines.end() && occurrence < found->second.size() ? found->second[occurrence] : 0;
  }
};

// Holds one machine file as checked keys and their values. The constructor refuses unknown and
// repeated keys, so the getters deal only with missing or ill-formed values. Faults leave as
// machine_error, which lets the caller choose between ending the command and skipping the file.
class machine_reader {
 public:
  // key_lines has no default constructor, so lines_ starts from an empty text and is replaced once
  // the file is read.
  explicit machine_reader(const std::string &file) : file_(file), lines_("") {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw machine_error("can't read machine file " + file);
    std::ostringstream text;
    // The file is read once into memory, and both the line lookup and the INI reader work from
    // that same text, so their occurrences refer to the same content.
    text << in.rdbuf();
    lines_ = key_lines(text.str());
    std::istringstream stream(text.str());
    std::map<std::string, size_t> seen;
    for (const CLI::ConfigItem &item : CLI::ConfigINI().from_config(stream)) {
      if (item.name == "--" || item.name == "++") continue;  // the start or the end of a section
      std::string key;
      for (const std::string &parent : item.parents) key += parent + ".";
      key += item.name;
      // Counts from 0 in the order the items arrive. A second units line has occurrence 1, which
      // picks the second number in key_lines, so the message points at the repeat and not at the
      // first.
      const size_t occurrence = seen[key]++;
      if (std::find(std::begin(known_keys), std::end(known_keys), key) == std::end(known_keys))
        fault(key, "unknown key " + key, occurrence);
      if (occurrence) fault(key, key + " is given twice", occurrence);
      // Reached only for a known key at its first occurrence, so nothing is overwritten.
      values_[key] = item.inputs;
    }
  }

  bool given(const std::string &key) const { return values_.count(key) != 0; }

  // The value as one text: the INI reader's items joined by spaces (an unquoted value with
  // spaces comes as several items).
  std::string text(const std::string &key) const {
    std::string joined;
    for (const std::string &part : values(key)) joined += (joined.empty() ? "" : " ") + part;
    return joined;
  }

  // The reference points into values_ and lasts as long as the reader. A missing key has no line
  // to name, so the error is thrown here without going through fault.
  const std::vector<std::string> &values(const std::string &key) const {
    auto found = values_.find(key);
    if (found == values_.end()) throw machine_error(file_ + ": " + key + " is missing");
    return found->second;
  }

  // A finite number from low (above it, or from it when inclusive) up.
  double number(const std::string &key, double low, bool inclusive, const std::string &range) const {
    const std::string value = text(key);
    char *end = nullptr;
    const double x = std::strtod(value.c_str(), &end);
    // An empty value needs its own test: strtod gives 0 for it with end at the terminator, which
    // would pass where 0 is allowed. The test of *end refuses trailing text such as "25 mm", and
    // isfinite refuses the inf and nan that strtod accepts.
    if (value.empty() || *end || !std::isfinite(x) || !(inclusive ? x >= low : x > low))
      fault(key, key + " must be " + range + ", not \"" + value + "\"");
    return x;
  }

  // Lines of text: a [list] gives one line per item, a single value one line.
  std::string block(const std::string &key) const {
    std::vector<std::string> parts = values(key);
    // An unquoted G21 G90 arrives as two items, like a list of two. The listed flag tells them
    // apart: without a bracket the items are joined again into the one line "G21 G90".
    if (!lines_.listed.count(key) || !lines_.listed.at(key)) parts = {text(key)};
    std::string lines;
    for (const std::string &part : parts) {
      // The cast keeps bytes from 128 up, as in UTF-8 text, from comparing as negative and being
      // refused as control characters. Tabs are refused, being below 32.
      for (char c : part)
        if ((unsigned char)c < 32 || c == 127)
          fault(key, key + " must be lines of printable text, not \"" + part + "\"");
      // The limit counts bytes, without the newline added below.
      if (part.size() > 255) fault(key, key + " must be lines of at most 255 characters");
      lines += part + "\n";
    }
    return lines;
  }

  // Does not return, so code after a call may rely on the tested value.
  [[noreturn]] void fault(const std::string &key, const std::string &what, size_t occurrence = 0) const {
    const int line = lines_.line(key, occurrence);
    throw machine_error(file_ + (line ? ", line " + std::to_string(line) : std::string()) + ": " + what);
  }

 private:
  std::string file_;
  key_lines lines_;
  std::map<std::string, std::vector<std::string>> values_;
};

// Builds the profile in two stages: the reader settles which keys are present, then each value is
// checked against its range. The dialect is read early because it decides what units may be and
// which later keys are required, optional or refused.
machine_profile read_profile(const std::string &file, const std::string &key) {
  const machine_reader r(file);
  machine_profile m;
  m.file = file;
  m.key = key;
  m.name = r.text("name");
  if (m.name.empty()) r.fault("name", "name must be the machine's name, not \"\"");
  m.dialect = r.text("dialect");
  if (m.dialect != "rml" && m.dialect != "gcode")
    r.fault("dialect", "dialect must be rml or gcode, not \"" + m.dialect + "\"");
  if (!m.gcode()) {
    m.units = r.number("units", 0, false, "RML units per mm, a number above 0");
  } else {
    // Here units is a word and not a number; the profile then takes the fixed gcode_units, so
    // later code can use m.units for either dialect.
    if (r.text("units") != "mm")
      r.fault("units", "units must be mm for a gcode machine, not \"" + r.text("units") + "\"");
    m.units = gcode_units;
  }
  const char *axes[] = {"area.x", "area.y", "area.z"};
  for (int k = 0; k < 3; ++k) m.area[k] = r.number(axes[k], 0, false, "a length in mm above 0");
  m.fastest = r.number("speed.fastest", 0, false, "a speed in mm/s above 0");
  m.plunge = r.number("speed.plunge", 0, false, "a speed in mm/s above 0");
  // A gcode machine without the key fails inside number as missing; an rml machine may leave it
  // out, and rapid stays 0.
  if (m.gcode() || r.given("speed.rapid")) m.rapid = r.number("speed.rapid", 0, false, "a speed in mm/s above 0");
  m.z_up = r.number("travel.height", 0, true, "a height in mm of at least 0");
  // These keys are known to the reader for both dialects, so an rml file that holds one gets past
  // it and has to be refused here.
  for (const char *only : {"spindle.rpm", "spindle.dwell", "gcode.start", "gcode.end"})
    if (!m.gcode() && r.given(only)) r.fault(only, std::string(only) + " is for gcode machines only");
  if (m.gcode()) {
    // Speed and dwell must be written even when they are 0, while the start and end blocks may be
    // left out and stay empty.
    m.spindle = r.number("spindle.rpm", 0, true, "a speed in rpm of at least 0 (0: none)");
    m.dwell = r.number("spindle.dwell", 0, true, "a time in s of at least 0");
    if (r.given("gcode.start")) m.start = r.block("gcode.start");
    if (r.given("gcode.end")) m.end = r.block("gcode.end");
  }
  return m;
}

// The folder of the running program.
fs::path program_folder() {
  std::error_code error;
  // Linux gives the running program's path through this link. If it can't be read the result is an
  // empty path, which data_folders takes as no installed folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

// Machine files in a folder, by name (the file name without .ini), in name order.
std::map<std::string, std::string> files_in(const std::string &folder) {
  std::map<std::string, std::string> found;
  std::error_code error;
  // With the error code passed, a folder that is missing or can't be opened gives an empty loop,
  // not an exception. The extension must be .ini in lower case.
  for (const fs::directory_entry &entry : fs::directory_iterator(folder, error))
    if (entry.path().extension() == ".ini" && entry.is_regular_file(error))
      found.emplace(entry.path().stem().string(), entry.path().string());
  return found;
}

// Every machine found, by name.
std::map<std::string, std::string> found_machines() { return ini_files(machine_folders()); }

}  // namespace

// Insert leaves a name that is already in the map as it is, so the order of the folders alone
// decides which file wins.
std::map<std::string, std::string> ini_files(const std::vector<std::string> &folders) {
  std::map<std::string, std::string> found;
  for (const std::string &folder : folders)
    for (const auto &file : files_in(folder)) found.insert(file);
  return found;
}

std::string name_list(const std::map<std::string, std::string> &found) {
  std::string names;
  size_t left = found.size();
  // After the decrement, left is the number of names still to come. For a, b and c it runs 2, 1,
  // 0, which adds a comma, then "or", then nothing: "a, b or c".
  for (const auto &known : found) names += known.first + (--left > 1 ? ", " : left == 1 ? " or " : "");
  return names.empty() ? "none is installed" : names;
}

std::vector<std::string> data_folders(const char *variable, const char *kind, const char *source) {
  std::vector<std::string> folders;
  if (const char *list = std::getenv(variable)) {
    std::string rest = list;
    // The body sets colon before the loop's step uses it; with no colon left, rest becomes empty
    // and the loop ends. Empty parts are dropped, so "a::b" gives a and b.
    for (size_t colon; !rest.empty(); rest = colon == std::string::npos ? "" : rest.substr(colon + 1)) {
      colon = rest.find(':');
      const std::string folder = rest.substr(0, colon);
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  const fs::path program = program_folder();
  // The share folder is a sibling of the program's own: a program in /usr/local/bin looks in
  // /usr/local/share/kel/machines.
  const fs::path installed = program.empty() ? fs::path() : program.parent_path() / "share" / "kel" / kind;
  std::error_code error;
  // At most one of the two is added, and the source folder is used only when the installed one is
  // absent. Folders from the variable are added above without a test that they exist.
  if (!installed.empty() && fs::is_directory(installed, error))
    folders.push_back(installed.string());
  else if (source)
    folders.push_back(source);  // a kel that is not installed runs from its build tree
  return folders;
}

std::vector<std::string> machine_folders() {
#ifdef KEL_SOURCE_MACHINES
  return data_folders("KEL_MACHINES", "machines", KEL_SOURCE_MACHINES);
#else
  return data_folders("KEL_MACHINES", "machines", nullptr);
#endif
}

machine_profile read_machine(const std::string &file) {
  try {
    // The key comes from the file name, so a file given by path gets the same key as one found in
    // a folder.
    return read_profile(file, fs::path(file).stem().string());
  } catch (const machine_error &e) {
    // refuse does not return, so each way through the function either gives a profile or ends the
    // program.
    refuse(e.what());
  }
}

machine_profile find_machine(const std::string &name) {
  // A name of this form skips the folders altogether, so mill.ini means the file in the current
  // folder even if a folder holds one too.
  if (name.find('/') != std::string::npos || fs::path(name).extension() == ".ini") return read_machine(name);
  const std::map<std::string, std::string> found = found_machines();
  auto machine = found.find(name);
  if (machine == found.end()) {
    // usage ends the program, so machine points at an entry from here on.
    usage("unknown machine \"" + name + "\" (" + name_list(found) + ")");
  }
  return read_machine(machine->second);
}

// Calls read_profile and not read_machine, which would end the command: a file that raises
// machine_error is skipped with a notice and the list goes on. The map gives the machines in name
// order.
int machines() {
  const std::map<std::string, std::string> found = found_machines();
  if (found.empty()) kel::notice("kel: no machine files in %s\n", "the machine folders (KEL_MACHINES)");
  for (const auto &file : found) {
    try {
      const machine_profile m = read_profile(file.second, file.first);
      char area[128];
      snprintf(area, sizeof area, "%g x %g x %g mm", m.area[0], m.area[1], m.area[2]);
      kel::report("%-10s %-6s %-24s %s\n", m.key.c_str(), m.dialect.c_str(), area, m.name.c_str());
    } catch (const machine_error &e) {
      kel::notice("kel: skipped %s\n", e.what());
    }
  }
  // The folders are shown even when no machine was found, which helps to see why a name is
  // unknown.
  if (verbose())
    for (const std::string &folder : machine_folders()) stage("looked in %s", folder.c_str());
  return 0;
}

}  // namespace cli
