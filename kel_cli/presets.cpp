// Job presets: TOML setting files of the form --config reads, found by name in the toolkit's
// preset folders as the machine files are, or given as a file. A preset is read strictly with
// toml++ before CLI11 reads it, so that what CLI11 would misread or drop is refused at its line.
#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether CLI11's text of a value is the value toml++ read: a string as it is, true and false,
// a number written plainly in decimal.
bool same(const toml::node &value, const std::string &text) {
  if (const toml::value<std::string> *s = value.as_string()) return text == s->get();
  if (const toml::value<bool> *b = value.as_boolean()) return text == (b->get() ? "true" : "false");
  char *end = nullptr;
  if (const toml::value<int64_t> *i = value.as_integer()) {
    const long long x = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && !*end && x == i->get();
  }
  if (const toml::value<double> *f = value.as_floating_point()) {
    const double x = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end && (x == f->get() || (std::isnan(x) && std::isnan(f->get())));
  }
  return false;
}

// A value an option takes: a number, a string, true or false.
bool plain(const toml::node &value) {
  return value.is_string() || value.is_integer() || value.is_floating_point() || value.is_boolean();
}

// The first fault of a preset in the file's order.
class preset_reader {
 public:
  preset_reader(const std::string &file, const CLI::App &commands) : file_(file), commands_(commands) {}

  void check() {
    std::ifstream in(file_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    toml::table root;
    if (const std::optional<kel_text_fault> f = kel_toml_fault(text))
      refuse({static_cast<toml::source_index>(f->line), static_cast<toml::source_index>(f->column)}, f->what);
    try {
      root = toml::parse(text, file_);
    } catch (const toml::parse_error &e) {
      refuse(e.source().begin, std::string(e.description()));
    }
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines_.push_back(line);
    // CLI11's items, by "section.key" (the ends of sections left out).
    try {
      std::istringstream again(text);
      for (const CLI::ConfigItem &item : CLI::ConfigTOML().from_config(again))
        if (item.name != "--" && item.name != "++") read_.emplace(item.fullname(), item.inputs);
    } catch (const CLI::Error &) {
      read_.clear();  // nothing it read counts: every value is then refused as misread
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
      fault({1, 1}, "a byte-order mark, which --config reads as a key: save the preset without it");
    for (const auto &[key, value] : root) section(key, value);
    if (first_) refuse(first_->first, first_->second);
  }

 private:
  void section(const toml::key &key, const toml::node &value) {
    const std::string name = std::string(key.str());
    const CLI::App *command = nullptr;
    for (const CLI::App *sub : commands_.get_subcommands([](const CLI::App *) { return true; }))
      if (!sub->get_name().empty() && sub->check_name(name)) command = sub;
    const toml::table *table = value.as_table();
    if (!table || table->is_inline()) {
      fault(key.source().begin, command ? name + " must be a section: a line [" + name + "], its options below it"
                                        : name + " is outside a command's section");
      return;
    }
    if (!command) {
      fault(key.source().begin, "unknown section [" + name + "]");
      return;
    }
    // A section line with anything after its "]" is a key to CLI11, and its options fall outside it.
    const size_t line = key.source().begin.line;
    const std::string header = line >= 1 && line <= lines_.size() ? trimmed(lines_[line - 1]) : "";
    if (!header.empty() && header[0] == '[' && header != "[" + name + "]")
      fault(value.source().begin, "the section line must be [" + name + "] alone, without a comment");
    for (const auto &[option, setting] : *table) {
      const std::string full = name + "." + std::string(option.str());
      if (setting.is_table()) {
        fault(option.source().begin, full + " is a table: a section holds options, not tables");
        continue;
      }
      if (!takes(*command, std::string(option.str()))) {
        fault(option.source().begin, "unknown key " + full);
        continue;
      }
      bool typed = plain(setting);
      if (const toml::array *items = setting.as_array()) {
        typed = true;
        for (const toml::node &item : *items) typed = typed && plain(item);
      }
      if (!typed) {
        fault(setting.source().begin, full + " must be a number, a string, true or false, or an array of them");
        continue;
      }
      if (!read_alike(full, setting))
        fault(setting.source().begin,
              full + " must be written plainly: a number without _, a string without # or escapes, on one line");
    }
  }

  // Whether CLI11 finds the option as it does for a --config key, and takes it from a file.
  static bool takes(const CLI::App &command, const std::string &key) {
    const CLI::Option *option = command.get_option_no_throw("--" + key);
    if (!option && key.size() == 1) option = command.get_option_no_throw("-" + key);
    if (!option) option = command.get_option_no_throw(key);
    return option && option->get_configurable();
  }

  // Whether CLI11 reads the same values for the key as toml++ did.
  bool read_alike(const std::string &full, const toml::node &setting) const {
    const auto found = read_.find(full);
    if (found == read_.end()) return false;
    const std::vector<std::string> &texts = found->second;
    if (const toml::array *items = setting.as_array()) {
      if (texts.size() != items->size()) return false;
      for (size_t k = 0; k < texts.size(); ++k)
        if (!same(*items->get(k), texts[k])) return false;
      return true;
    }
    return texts.size() == 1 && same(setting, texts[0]);
  }

  void fault(const toml::source_position &at, const std::string &what) {
    if (!first_ || at < first_->first) first_ = std::make_pair(at, what);
  }

  [[noreturn]] void refuse(const toml::source_position &at, const std::string &what) const {
    usage(file_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " + what);
  }

  std::string file_;
  const CLI::App &commands_;
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<std::string>> read_;
  std::optional<std::pair<toml::source_position, std::string>> first_;
};

}  // namespace

std::vector<std::string> preset_folders() { return kel_data_folders("KEL_PRESETS", "presets"); }

std::string find_preset(const std::string &name, const CLI::App &commands) {
  std::string file = name;
  if (name.find('/') == std::string::npos && fs::path(name).extension() != ".toml") {
    const std::map<std::string, std::string> found = kel_data_files(preset_folders(), ".toml", "preset");
    auto preset = found.find(name);
    if (preset == found.end()) usage("unknown preset \"" + name + "\" (" + name_list(found) + ")");
    file = preset->second;
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error) || !std::ifstream(file)) usage("can't read preset file " + file);
  preset_reader(file, commands).check();
  return file;
}

int presets() {
  const std::map<std::string, std::string> found = kel_data_files(preset_folders(), ".toml", "preset");
  if (found.empty()) notice("kel: no presets in %s\n", "the preset folders (KEL_PRESETS)");
  for (const auto &preset : found) {
    // The description: the first comment line, without its '#'.
    std::ifstream in(preset.second);
    std::string line;
    std::getline(in, line);
    const size_t text = line.find_first_not_of("# \t");
    line = line.rfind('#', 0) == 0 && text != std::string::npos ? line.substr(text) : "";
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    report("%-10s %s\n", preset.first.c_str(), line.c_str());
  }
  if (verbose())
    for (const std::string &folder : preset_folders()) stage("looked in %s", folder.c_str());
  return 0;
}

}  // namespace cli
