// How a job's setting fault reads: its template with each {name} replaced.
#include "kel/jobs/settings.h"

#include <cstdio>
#include <string>

// Copies the fault's text from left to right, each {name} becoming what rename returns, or the
// bare name when rename is null.
std::string kel_fault_line(const kel_setting_fault &fault, std::string (*rename)(const std::string &name)) {
  std::string line;
  const std::string &t = fault.text;
  for (size_t at = 0; at < t.size();) {
    const size_t open = t.find('{', at), close = open == std::string::npos ? open : t.find('}', open);
    // With no complete {name} ahead, the rest goes in unchanged, a lone brace included.
    if (close == std::string::npos) {
      line += t.substr(at);
      break;
    }
    const std::string name = t.substr(open + 1, close - open - 1);
    line += t.substr(at, open - at) + (rename ? rename(name) : name);
    at = close + 1;
  }
  return line;
}

namespace kel {

bool is_path_file(const std::string &name) {
  // The size test comes first because size() - 5 would wrap on a shorter name.
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".path") == 0;
}

}  // namespace kel
