// The whole-board job as a program calls it: one PNG as both the traces and the interior, milled
// into a folder with its previews. The input: four parameter bytes (the tool, the passes, the
// cut-out's depth, tabs and drill, the threshold), then the PNG; images beyond 2^14 pixels are
// passed over, so that each run stays short.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/common.h"
#include "kel/kel.h"

namespace {

constexpr uint64_t most_pixels = uint64_t(1) << 14;

uint32_t big(const uint8_t *p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// The iModela as its machine file describes it.
kel_machine imodela() {
  kel_machine m;
  m.name = "iModela";
  m.dialect = "rml";
  m.units = 100;
  m.area[0] = 86;
  m.area[1] = 55;
  m.area[2] = 26;
  m.fastest = m.plunge = 6;
  m.z_up = 1;
  return m;
}

const std::string &folder() {
  static const std::string name = [] {
    const std::string f = fuzzing::scratch_file("board");
    atexit([] { std::filesystem::remove_all(fuzzing::scratch_file("board")); });
    return f;
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzing::quiet();
  if (size < 4 + 24) return 0;
  if (uint64_t(big(data + 4 + 16)) * big(data + 4 + 20) > most_pixels) return 0;
  const std::string image = fuzzing::file_with("input.png", data + 4, size - 4);
  kel_board_settings s;
  s.folder = folder();
  for (kel_mill_settings &job : s.jobs) {
    job.isolate.input = image;
    job.machine = imodela();
    job.isolate.tool = 0.05f + data[0] / 64.0f;  // 0.05 to 4 mm
    job.isolate.passes = data[1] % 4;            // 0: until none is left
    job.isolate.threshold = data[3] / 255.0f;
    job.force = true;        // the machine's limits noticed, the job written
    job.isolate.dpi = 1000;  // so that a tiny tool's preview stays small whatever the file declares
  }
  kel_isolate_settings &cut = s.jobs[1].isolate;
  cut.depth = 0.2 + (data[2] & 7) * 0.3;
  cut.step = 0.6;
  cut.drill = data[2] & 8;
  if (data[2] & 16) cut.tabs = 1 + (data[2] >> 5);
  fuzzing::attempt([&] { kel_board(&s); });
  return 0;
}
