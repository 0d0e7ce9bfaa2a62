// The Excellon reader, then the drill job planned on what it accepted (small boards only, so
// that a run stays quick), with bits that drill some holes and leave others to the end mill.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  const std::string text(reinterpret_cast<const char *>(data), size);
  kel_drill_file f;
  try {
    f = kel_parse_excellon(text, "fuzz-PTH.drl");
  } catch (const kel_error &) {
    return 0;
  }
  auto small = [](double x, double y, double d) { return std::fabs(x) < 200 && std::fabs(y) < 200 && d < 10; };
  for (const kel_drill_hole &h : f.holes)
    if (!small(h.x, h.y, h.diameter)) return 0;
  for (const kel_drill_slot &l : f.slots)
    if (!small(l.x[0], l.y[0], l.width) || !small(l.x[1], l.y[1], l.width)) return 0;
  kel_drill_settings s;
  s.machine.name = "fuzz mill";
  s.machine.dialect = "gcode";
  s.machine.units = kel_gcode_units;
  s.machine.fastest = s.machine.plunge = s.machine.rapid = 30;
  s.machine.z_up = 3;
  s.drills = {0.6, 0.8, 1.0};
  s.mill_tool = 0.8;
  try {
    kel_plan_drill({f}, &s);
  } catch (const kel_error &) {
  }
  return 0;
}
