// A TOML data file read strictly with toml++ (machines, tools): every refusal at its file, line
// and column, unknown keys refused, each value checked against its range as it is taken.
#ifndef KEL_JOBS_TOML_FILE_H
#define KEL_JOBS_TOML_FILE_H

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"

namespace kel {

inline bool listed(const std::vector<std::string> &keys, const std::string &key) {
  for (const std::string &k : keys)
    if (k == key) return true;
  return false;
}

// A string as TOML writes it in double quotes: a backslash before a quote or a backslash, and
// an escape for every control character, so that a refusal stays one line of text.
inline std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 32 || u == 127) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value as the refusals show it: a string quoted, anything else as TOML writes it.
inline std::string shown(const toml::node &value) {
  if (const toml::value<std::string> *s = value.as_string()) return quoted(s->get());
  std::ostringstream out;
  value.visit([&out](const auto &v) { out << v; });
  return out.str();
}

// The first program end (M2 or M30, in any case, as a word: "M02" too, not "M20") of a line of
// G-code outside its comments, as written; empty for none.
inline std::string program_end(const std::string &line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ';') break;  // the rest of the line is a comment
    if (c == '(') {
      const size_t close = line.find(')', i);
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    if (c != 'M' && c != 'm') continue;
    size_t k = i + 1;
    while (k < line.size() && line[k] == ' ') ++k;
    const size_t digits = k;
    long number = 0;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9' && number < 1000)
      number = number * 10 + (line[k++] - '0');
    if (k == digits) continue;
    // A decimal part of zeros names the same code ("M2.0").
    size_t end = k;
    if (end < line.size() && line[end] == '.') {
      ++end;
      while (end < line.size() && line[end] == '0') ++end;
      if (end < line.size() && line[end] >= '1' && line[end] <= '9') continue;
    }
    if (number == 2 || number == 30) return line.substr(i, end - i);
  }
  return "";
}

class toml_file {
 public:
  // Reads file, refusing one it cannot read as "can't read KIND file FILE" and
  // every key outside known (table "" for the keys outside any table).
  toml_file(const char *file, const std::map<std::string, std::vector<std::string>> &known, const char *kind)
      : file_(file), known_(known) {
    std::error_code error;
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file, error)) kel::fatal(MSG_DATA_CANT_READ, kind, file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) kel::fatal(MSG_DATA_CANT_READ, kind, file);
    if (const std::optional<kel_text_fault> f = kel_toml_fault(text))
      kel::fatal(MSG_MACHINE_AT, file, f->line, f->column, f->what.c_str());
    try {
      root_ = toml::parse(text, file_);
    } catch (const toml::parse_error &e) {
      fault(e.source(), std::string(e.description()));
    }
    check_keys();
  }

  // The value of "key" or "table.key", or null when the file does not give it.
  const toml::node *find(const std::string &key) const {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return root_.get(key);
    const toml::table *table = root_.get_as<toml::table>(key.substr(0, dot));
    return table ? table->get(key.substr(dot + 1)) : nullptr;
  }

  const toml::node &given(const std::string &key) const {
    const toml::node *value = find(key);
    if (!value) kel::fatal(MSG_MACHINE_MISSING, file_.c_str(), key.c_str());
    return *value;
  }

  [[noreturn]] void fault(const toml::source_region &at, const std::string &what) const {
    kel::fatal(MSG_MACHINE_AT, file_.c_str(), static_cast<unsigned long>(at.begin.line),
               static_cast<unsigned long>(at.begin.column), what.c_str());
  }

  // Where "key" or "table.key" is written (the key itself, not its value).
  toml::source_region key_at(const std::string &key) const {
    const size_t dot = key.find('.');
    if (dot == std::string::npos)
      for (const auto &entry : root_)
        if (std::string(entry.first.str()) == key) return entry.first.source();
    const toml::table *table = root_.get_as<toml::table>(key.substr(0, dot));
    if (table)
      for (const auto &entry : *table)
        if (std::string(entry.first.str()) == key.substr(dot + 1)) return entry.first.source();
    return {};
  }

  // Text that is not empty, from the choices when there are any.
  std::string text(const std::string &key, const std::string &range,
                   const std::vector<std::string> &choices = {}) const {
    const toml::node &value = given(key);
    const toml::value<std::string> *s = value.as_string();
    if (!s || s->get().empty() || (!choices.empty() && !listed(choices, s->get())))
      fault(value.source(), key + " must be " + range + ", not " + shown(value));
    return s->get();
  }

  // A finite number from low (above it, or from it when inclusive) up: a TOML integer or float.
  double number(const std::string &key, double low, bool inclusive, const std::string &range) const {
    const toml::node &value = given(key);
    double x = NAN;
    if (const toml::value<int64_t> *i = value.as_integer()) x = static_cast<double>(i->get());
    if (const toml::value<double> *f = value.as_floating_point()) x = f->get();
    if (!std::isfinite(x) || !(inclusive ? x >= low : x > low))
      fault(value.source(), key + " must be " + range + ", not " + shown(value));
    return x;
  }

  // Numbers above 0: an array of TOML integers or floats.
  std::vector<double> sizes(const std::string &key, const std::string &range) const {
    const toml::node &value = given(key);
    const toml::array *items = value.as_array();
    if (!items) fault(value.source(), key + " must be " + range + ", not " + shown(value));
    std::vector<double> out;
    for (const toml::node &item : *items) {
      double x = NAN;
      if (const toml::value<int64_t> *i = item.as_integer()) x = static_cast<double>(i->get());
      if (const toml::value<double> *f = item.as_floating_point()) x = f->get();
      if (!std::isfinite(x) || !(x > 0)) fault(item.source(), key + " must be " + range + ", not " + shown(item));
      out.push_back(x);
    }
    return out;
  }

  // true or false.
  bool flag(const std::string &key) const {
    const toml::node &value = given(key);
    const toml::value<bool> *b = value.as_boolean();
    if (!b) fault(value.source(), key + " must be true or false, not " + shown(value));
    return b->get();
  }

  // A whole number from low up to high.
  long whole(const std::string &key, long low, long high, const std::string &range) const {
    const toml::node &value = given(key);
    const toml::value<int64_t> *i = value.as_integer();
    if (!i || i->get() < low || i->get() > high)
      fault(value.source(), key + " must be " + range + ", not " + shown(value));
    return static_cast<long>(i->get());
  }

  // Lines of text: a string gives one line, an array of strings one line per item; each line
  // printable, not empty, at most line_length characters, without "%" or a program end (M2,
  // M30) outside its comments, and each ends with a line end.
  std::string block(const std::string &key, size_t line_length) const {
    const toml::node &value = given(key);
    std::vector<const toml::node *> parts;
    if (const toml::array *items = value.as_array())
      for (const toml::node &item : *items) parts.push_back(&item);
    else
      parts.push_back(&value);
    std::string lines;
    for (const toml::node *part : parts) {
      const toml::value<std::string> *s = part->as_string();
      bool printable = s != nullptr;
      for (const char c : s ? s->get() : std::string())
        printable = printable && static_cast<unsigned char>(c) >= 32 && c != 127;
      if (!printable) fault(part->source(), key + " must be lines of printable text, not " + shown(*part));
      const std::string &line = s->get();
      if (line.find_first_not_of(' ') == std::string::npos)
        fault(part->source(), key + " must not hold an empty line, not " + shown(*part));
      if (line.size() > line_length)
        fault(part->source(), key + " must be lines of at most " + std::to_string(line_length) +
                                  " characters (gcode.line-length), not one of " + std::to_string(line.size()));
      if (line.find('%') != std::string::npos)
        fault(part->source(), key + " must not hold \"%\", which bounds a whole program, not " + shown(*part));
      const std::string end = program_end(line);
      if (!end.empty())
        fault(part->source(), key + " must not end the program (" + end + "): kel ends it, not " + shown(*part));
      lines += line + "\n";
    }
    return lines;
  }

 private:
  // Refuses the first key, in the file's order, that the file's kind does not have, and a table's
  // name that holds something other than a table.
  void check_keys() const {
    std::vector<std::pair<toml::source_region, std::string>> faults;
    for (const auto &[key, value] : root_) {
      const std::string name = std::string(key.str());
      if (listed(known_.at(""), name)) continue;
      const auto table = name.empty() ? known_.end() : known_.find(name);
      if (table == known_.end()) {
        faults.push_back({key.source(), "unknown key " + name});
      } else if (!value.is_table()) {
        faults.push_back({value.source(), name + " must be a table, not " + shown(value)});
      } else {
        for (const auto &entry : *value.as_table())
          if (!listed(table->second, std::string(entry.first.str())))
            faults.push_back({entry.first.source(), "unknown key " + name + "." + std::string(entry.first.str())});
      }
    }
    if (faults.empty()) return;
    auto first = faults.begin();
    for (auto f = faults.begin(); f != faults.end(); ++f)
      if (f->first.begin < first->first.begin) first = f;
    fault(first->first, first->second);
  }

  std::string file_;
  std::map<std::string, std::vector<std::string>> known_;
  toml::table root_;
};

// A file named by name (read as that file when it holds a slash or ends in .toml, else found by
// its stem among kind's files in folders, kel_data_files' way), read by read into *out; false
// when no file has that stem.
template <class T, class Read>
bool find_data_file(const char *name, const std::vector<std::string> &folders, const char *kind, Read read, T *out) {
  const std::string n = name;
  if (n.find('/') != std::string::npos || std::filesystem::path(n).extension() == ".toml") {
    *out = read(name);
    return true;
  }
  const std::map<std::string, std::string> found = kel_data_files(folders, ".toml", kind);
  const auto file = found.find(n);
  if (file == found.end()) return false;
  *out = read(file->second.c_str());
  return true;
}

}  // namespace kel

#endif
