// Uses the toolkit through its one public header only.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kel/kel.h"

int main() {
  kel_vars v = init_vars();
  kel_path_start(&v, 2);
  kel_path_segment(&v);
  for (int i = 0; i < 3; ++i) {
    kel_path_point(&v);
    kel_path_axis(&v, i);
    kel_path_axis(&v, 2 * i);
  }
  int points = 0;
  for (kel_point_type *p = v.path->first->first; p; p = p->next) ++points;
  printf("segments: 1, points: %d\n", points - 1);
  // A machine file, read by the library's TOML reader: nothing more to link for it.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("kel-consumer-" + std::to_string(getpid()) + ".toml")).string();
  std::ofstream(file) << "name = \"Mill\"\ndialect = \"rml\"\nunits = 100\n[area]\nx = 1\ny = 2\nz = 3\n"
                         "[speed]\nfastest = 4\nplunge = 4\n[travel]\nheight = 1\n";
  const kel_machine m = kel_read_machine(file.c_str());
  std::filesystem::remove(file);
  printf("machine: %s, %g mm of z\n", m.name.c_str(), m.area[2]);
  return points == 3 && m.area[2] == 3 ? 0 : 1;
}
