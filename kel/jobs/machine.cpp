// Machine files: TOML read strictly with toml++, every refusal at its file, line and column; and
// the folders in which data files (machines, presets) are found by name.
#include <toml++/toml.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel/jobs/toml_file.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"

namespace fs = std::filesystem;

namespace {

// The tables of a machine file and their keys; "" holds the keys outside any table.
const std::map<std::string, std::vector<std::string>> known = {
    {"", {"name", "dialect", "units"}},
    {"area", {"x", "y", "z"}},
    {"speed", {"fastest", "plunge", "rapid"}},
    {"spindle", {"rpm", "dwell"}},
    {"travel", {"height", "clearance"}},
    {"gcode", {"line-length", "start", "end", "tool-changer", "arcs"}},
    {"drills", {"sizes"}},
};

// The folder of the running program, or an empty path when it cannot be told.
fs::path program_folder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

}  // namespace

kel_machine kel_read_machine(const char *file) {
  kel::toml_file r(file, known, "machine");
  kel_machine m;
  m.file = file;
  m.key = fs::path(file).stem().string();
  m.name = r.text("name", "the machine's name");
  m.dialect = r.text("dialect", "rml or gcode", {"rml", "gcode"});
  if (!m.gcode()) {
    m.units = r.number("units", 0, false, "RML units per mm, a number above 0");
  } else {
    r.text("units", "mm for a gcode machine", {"mm"});
    m.units = kel_gcode_units;
  }
  const char *axes[] = {"area.x", "area.y", "area.z"};
  for (int k = 0; k < 3; ++k) m.area[k] = r.number(axes[k], 0, false, "a length in mm above 0");
  m.fastest = r.number("speed.fastest", 0, false, "a speed in mm/s above 0");
  m.plunge = r.number("speed.plunge", 0, false, "a speed in mm/s above 0");
  if (m.gcode() || r.find("speed.rapid")) m.rapid = r.number("speed.rapid", 0, false, "a speed in mm/s above 0");
  m.z_up = r.number("travel.height", 0, false, "a height in mm above the surface (0)");
  for (const char *only : {"travel.clearance", "spindle.rpm", "spindle.dwell", "gcode.line-length", "gcode.start",
                           "gcode.end", "gcode.tool-changer", "gcode.arcs"})
    if (!m.gcode() && r.find(only)) r.fault(r.key_at(only), std::string(only) + " is for gcode machines only");
  if (m.gcode()) {
    m.spindle = r.number("spindle.rpm", 0, true, "a speed in rpm of at least 0 (0: none)");
    m.dwell = r.number("spindle.dwell", 0, true, "a time in s of at least 0");
    if (r.find("travel.clearance")) m.clearance = r.number("travel.clearance", 0, false, "a height in mm above 0");
    if (r.find("gcode.line-length"))
      m.line_length =
          static_cast<size_t>(r.whole("gcode.line-length", 64, 1000000, "a number of characters from 64 to 1000000"));
    if (r.find("gcode.start")) m.start = r.block("gcode.start", m.line_length);
    if (r.find("gcode.end")) m.end = r.block("gcode.end", m.line_length);
    if (r.find("gcode.tool-changer")) m.tool_changer = r.flag("gcode.tool-changer");
    if (r.find("gcode.arcs")) m.arcs = r.flag("gcode.arcs");
    if (m.arcs && m.line_length < 72)
      r.fault(r.key_at("gcode.arcs"), "gcode.arcs needs a line-length of at least 72 characters, the longest arc's");
  }
  if (r.find("drills.sizes")) m.drills = r.sizes("drills.sizes", "a list of drill diameters in mm above 0");
  return m;
}

std::vector<std::string> kel_data_folders(const char *variable, const char *kind) {
  std::vector<std::string> folders;
  if (const char *list = std::getenv(variable)) {
    std::string rest = list;
    for (size_t colon; !rest.empty(); rest = colon == std::string::npos ? "" : rest.substr(colon + 1)) {
      colon = rest.find(':');
      const std::string folder = rest.substr(0, colon);
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  const fs::path program = program_folder();
  const fs::path installed = program.empty() ? fs::path() : program.parent_path() / "share" / "kel" / kind;
  std::error_code error;
  if (!installed.empty() && fs::is_directory(installed, error)) {
    folders.push_back(installed.string());
  } else {
#ifdef KEL_SOURCE_SHARE
    folders.push_back(std::string(KEL_SOURCE_SHARE) + "/" + kind);  // a program run from its build tree
#endif
  }
  return folders;
}

std::map<std::string, std::string> kel_data_files(const std::vector<std::string> &folders, const char *extension,
                                                  const char *kind) {
  std::map<std::string, std::string> found;
  for (const std::string &folder : folders) {
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error == std::errc::no_such_file_or_directory) continue;
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
      std::error_code kind_error;
      if (entry->path().extension() == extension && entry->is_regular_file(kind_error))
        found.emplace(entry->path().stem().string(), entry->path().string());
    }
    if (error) kel::fatal(MSG_DATA_FOLDER, kind, folder.c_str(), error.message().c_str());
  }
  return found;
}

std::vector<std::string> kel_machine_folders() { return kel_data_folders("KEL_MACHINES", "machines"); }

bool kel_find_machine(const char *name, kel_machine *m) {
  return kel::find_data_file(name, kel_machine_folders(), "machine", kel_read_machine, m);
}

namespace {

// The text with each character beyond ASCII as one '?'.
std::string ascii_only(const std::string &text) {
  std::string ascii;
  ascii.reserve(text.size());
  const size_t mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  ascii.append(text, 0, mark);
  for (size_t i = mark; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
      ascii += char(c);
    else if ((c & 0xC0) != 0x80)
      ascii += '?';  // a character begins; its continuation bytes go
    else if (i == mark || (static_cast<unsigned char>(text[i - 1]) < 0x80))
      ascii += '?';  // a stray continuation byte stands for a character of its own
  }
  return ascii;
}

// A place in text: line and column from 1, line 0 for none.
struct text_place {
  unsigned long line = 0, column = 0;
};

// The first character beyond ASCII outside the strings and comments of well-formed TOML text,
// or after a backslash in one of its strings.
text_place stray_character(const std::string &text) {
  enum { plain, comment, basic, literal, long_basic, long_literal } in = plain;
  text_place at{1, 0};
  // A quote opens a string only where one may stand: at a line's start or after = [ , { or a
  // dot. Elsewhere the TOML library reads it as part of a bad value, and reads on past it.
  char last = '\n';
  bool trimming = false;  // in a long basic string, after a backslash that ends its line
  auto starts = [&](size_t i, const char *three) { return text.compare(i, 3, three) == 0; };
  // Whether the one-line string opened at i closes on its line: one that does not is no string
  // to the library either, which reads on through it.
  auto closes = [&](size_t i) {
    for (size_t k = i + 1; k < text.size() && text[k] != '\n'; ++k) {
      if (text[i] == '"' && text[k] == '\\')
        ++k;
      else if (text[k] == text[i])
        return true;
    }
    return false;
  };
  for (size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      at.line++, at.column = 0;
      if (in != long_basic && in != long_literal) in = plain;  // an unclosed string is the parser's to name
      if (in == plain) last = '\n';
      continue;
    }
    if ((c & 0xC0) != 0x80) at.column++;  // a character begins
    switch (in) {
      case plain:
        if (c >= 0x80) return at;
        if (c == ' ' || c == '\t' || c == '\r') break;
        if (c == '#') in = comment;
        if ((c == '"' || c == '\'') && std::string("\n=[,{.").find(last) != std::string::npos &&
            (starts(i, c == '"' ? "\"\"\"" : "\'\'\'") || closes(i))) {
          const bool triple = starts(i, c == '"' ? "\"\"\"" : "\'\'\'");
          in = c == '"' ? (triple ? long_basic : basic) : (triple ? long_literal : literal);
          if (triple) i += 2, at.column += 2;
        }
        last = char(c);
        break;
      case comment: break;
      case basic:
      case long_basic:
        if (trimming) {
          // After a line-ending backslash the library reads on to the next character that is not
          // white space, testing each as it goes.
          if (c == ' ' || c == '\t' || c == '\r') break;
          if (c >= 0x80) return at;
          trimming = false;
        }
        if (c == '\\' && in == long_basic && text.find_first_not_of(" \t\r", i + 1) == text.find('\n', i + 1)) {
          trimming = true;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          // The escaped character: ASCII in any escape TOML has, and tested for white space
          // by the library before it knows.
          ++i, ++at.column;
          if (static_cast<unsigned char>(text[i]) >= 0x80) return at;
        } else if (c == '"' && (in == basic || starts(i, "\"\"\""))) {
          if (in == long_basic) i += 2, at.column += 2;
          in = plain;
        }
        break;
      case literal:
      case long_literal:
        if (c == '\'' && (in == literal || starts(i, "\'\'\'"))) {
          if (in == long_literal) i += 2, at.column += 2;
          in = plain;
        }
        break;
    }
  }
  return {};
}

}  // namespace

std::optional<kel_text_fault> kel_toml_fault(const std::string &text) {
  const text_place stray = stray_character(text);
  try {
    static_cast<void>(toml::parse(ascii_only(text)));
  } catch (const toml::parse_error &e) {
    // A stray character is named as such where the parse stops at it, or comes after it.
    const toml::source_position &at = e.source().begin;
    if (!(stray.line && (stray.line < at.line || (stray.line == at.line && stray.column <= at.column))))
      return kel_text_fault{at.line, at.column, std::string(e.description())};
  }
  if (stray.line) return kel_text_fault{stray.line, stray.column, MSG_TOML_STRAY};
  return std::nullopt;
}
