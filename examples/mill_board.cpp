// Mills a board image on a machine through the toolkit's header alone: what
//   kel mill IMAGE OUTPUT --machine MACHINE --origin 0.5,0.5
// does with its defaults (a 0.4 mm tool, one pass, 0.1 mm deep, climb, the machine's travel
// height, the contours in a short order).
//   mill_board IMAGE OUTPUT [MACHINE]   MACHINE: a name (default grbl) or a machine file
#include <array>
#include <cstdio>

#include "kel/kel.h"

namespace {

// The kel command's way of talking: reports on standard output, the rest on standard error.
void talk() {
  kel_text_streams(stdout, stderr);
  kel_progress_handler([](const char *, double, void *) {}, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s IMAGE OUTPUT [MACHINE]\n", argv[0]);
    return 2;
  }
  talk();
  kel_mill_settings job;
  job.isolate.input = argv[1];
  job.output = argv[2];
  // The image's lower left corner half a millimetre in from the work origin: the tool isolates
  // copper at the image's edge from beyond it.
  job.origin = std::array<double, 2>{0.5, 0.5};
  const char *machine = argc > 3 ? argv[3] : "grbl";
  if (!kel_find_machine(machine, &job.machine)) {
    fprintf(stderr, "%s: unknown machine \"%s\"\n", argv[0], machine);
    return 2;
  }
  // The settings a program gives are checked before anything is read; the fault names the
  // setting by its field ("tool must be a finite diameter above 0 mm, not 0").
  if (const std::optional<kel_setting_fault> fault = kel_check_mill(&job)) {
    fprintf(stderr, "%s: %s\n", argv[0], kel_fault_line(*fault).c_str());
    return 2;
  }
  kel_mill(&job);
  return 0;
}
