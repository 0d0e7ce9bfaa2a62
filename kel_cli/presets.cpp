// Job presets: TOML setting files of the form --config reads, found by name in the toolkit's
// preset folders as the machine files are, or given as a file.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace fs = std::filesystem;

namespace cli {

std::vector<std::string> preset_folders() { return kel_data_folders("KEL_PRESETS", "presets"); }

std::string find_preset(const std::string &name) {
  std::string file = name;
  if (name.find('/') == std::string::npos && fs::path(name).extension() != ".toml") {
    const std::map<std::string, std::string> found = kel_data_files(preset_folders(), ".toml", "preset");
    auto preset = found.find(name);
    if (preset == found.end()) usage("unknown preset \"" + name + "\" (" + name_list(found) + ")");
    file = preset->second;
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error) || !std::ifstream(file)) usage("can't read preset file " + file);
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
