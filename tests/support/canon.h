// The moves LinuxCNC's interpreter makes of a G-code file, for tests that follow a tool's path.
#ifndef KEL_TESTS_SUPPORT_CANON_H
#define KEL_TESTS_SUPPORT_CANON_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/arcs.h"
#include "tests/support/process.h"

namespace kel_test {

// A feed or rapid move's end, with the program stops and tool changes before it.
struct canon_move {
  bool feed;
  double x, y, z;
  int changes = 0;
};

// rs274's straight moves of file, and its arcs as feed moves every step mm along them; a test
// failure unless it runs the file to its end. calls, when given, gets the canonical calls.
inline std::vector<canon_move> canonical_moves(const std::string &file, std::string *calls = nullptr,
                                               double step = 0.01) {
  using namespace testing_support;
  std::vector<canon_move> moves;
  const split r = run_split({"/usr/bin/env", "HOME=" + scratch(), interpreter(), "-g", file});
  EXPECT_EQ(r.err, "executing\n") << file;
  EXPECT_TRUE(has(r.out, "PROGRAM_END()")) << file;
  if (calls) *calls = r.out;
  std::istringstream lines(r.out);
  int changes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (has(line, "PROGRAM_STOP()") || has(line, "CHANGE_TOOL(")) ++changes;
    const size_t arc = line.find("ARC_FEED(");
    if (arc != std::string::npos && !moves.empty()) {
      double x, y, cx, cy, z;
      int turn;
      EXPECT_EQ(sscanf(line.c_str() + arc + 9, "%lf, %lf, %lf, %lf, %d, %lf", &x, &y, &cx, &cy, &turn, &z), 6) << line;
      for (const auto &p : arc_points(moves.back().x, moves.back().y, x, y, cx, cy, turn, step))
        moves.push_back({true, p[0], p[1], z, changes});
    }
    for (const char *kind : {"STRAIGHT_FEED(", "STRAIGHT_TRAVERSE("}) {
      const size_t at = line.find(kind);
      if (at == std::string::npos) continue;
      canon_move m{kind[9] == 'F', 0, 0, 0, changes};
      EXPECT_EQ(sscanf(line.c_str() + at + strlen(kind), "%lf, %lf, %lf", &m.x, &m.y, &m.z), 3) << line;
      moves.push_back(m);
    }
  }
  return moves;
}

// The feed moves of each visit of the tool, from one plunge below rise to the next move back to
// rise or above; of the tool after changes tool changes alone, when changes is not negative.
inline std::vector<std::vector<canon_move>> visits(const std::vector<canon_move> &moves, double rise,
                                                   int changes = -1) {
  std::vector<std::vector<canon_move>> out;
  bool up = true;
  for (const canon_move &m : moves) {
    if (changes >= 0 && m.changes != changes) continue;
    if (m.z >= rise - 1e-9) {
      up = true;
      continue;
    }
    if (!m.feed) continue;
    if (up) out.emplace_back();
    up = false;
    out.back().push_back(m);
  }
  return out;
}

}  // namespace kel_test

#endif
