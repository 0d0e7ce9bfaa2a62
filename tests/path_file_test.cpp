// Reading and writing .path files: layouts the reader accepts, what it refuses, the reports,
// and the round trip through the writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

using segments = path_values;

// Copying the linked path into nested vectors gives a value that can be compared, and that keeps
// its numbers if the record changes later.
segments contents(const kel_vars &v) { return values_of(v); }

// Writes the bytes exactly as given, so a table entry controls line ends, tabs and a missing final
// newline, and returns the name to pass to the reader.
std::string file_with(const std::string &bytes) {
  std::string name = scratch() + "/in.path";
  write_file(name, bytes);
  return name;
}

// One accepted file and what must come out of it. The nesting of expected is segments, then
// points, then values: {{{1, 2}, {3, 4}}} is one segment of two points, while {{{1, 2}}, {{3, 4}}}
// is two segments of one point each.
struct layout {
  const char *name;
  std::string bytes;
  int dof;
  segments expected;
};

// GoogleTest finds this overload by the argument's type, so it has to stay in the same namespace
// as layout. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const layout &c, std::ostream *os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<layout> {};

TEST_P(Layout, Reads) {
  const layout &c = GetParam();
  std::string name = file_with(c.bytes);
  kel_vars v = init_vars();
  // capture keeps the reader's report out of the test output. The text itself is checked in
  // ReportEchoesUnitsAndHeader.
  capture([&] { kel_read_path(&v, name.c_str()); });
  // The path is dereferenced for a file without a body too, so the reader has to create one with
  // its dof and no segments in that case.
  EXPECT_EQ(v.path->dof, c.dof);
  EXPECT_EQ(contents(v), c.expected);
  // Built by appending: the cursors stand at the tails.
  EXPECT_EQ(v.path->current, v.path->last);
}

// A file is a run of tokens: dof, one unit per axis, nx ny nz, dx dy dz, xmin ymin zmin, then a
// "." to open each segment and dof integers per point. Line ends carry no meaning, so one_line
// holds the whole file in one row. The marker needs no blanks round it: in "1 2.\n3 4" the dot
// ends the first segment and is not read as part of the number 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Layout,
    ::testing::Values(
        layout{"one_point", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.\n5 6\n", 2, {{{5, 6}}}},
        layout{"no_final_line_end", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.\n5 6", 2, {{{5, 6}}}},
        layout{"one_line", "2 mm mm 10 10 1 1.0 1.0 0 0 0 0 . 1 2 3 4", 2, {{{1, 2}, {3, 4}}}},
        layout{"marker_without_blanks", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.1 2 .3\n4", 2, {{{1, 2}}, {{3, 4}}}},
        layout{"marker_after_value", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.\n1 2.\n3 4\n", 2, {{{1, 2}}, {{3, 4}}}},
        layout{"tabs_and_returns",
               "3\r\nin\tin\tin\r\n4 4 4\r\n1e1 0.5 +2\r\n-1 -2 -3\r\n.\r\n1\t2\t3\r\n",
               3,
               {{{1, 2, 3}}}},
        layout{"signs_and_zeros", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.\n+007 -0012\n-0 00\n", 2, {{{7, -12}, {0, 0}}}},
        layout{"no_body", "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n", 2, {}},
        layout{"blank_lines_before_dof", "\n \t\r\n  2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n.\n5 6\n", 2, {{{5, 6}}}},
        layout{
            "extremes", "1\nmm\n2 2 1\n1 1 0\n0 0 0\n.\n2147483647 -2147483648\n", 1, {{{2147483647}, {-2147483648}}}}),
    [](const ::testing::TestParamInfo<layout> &info) { return std::string(info.param.name); });

// Uses three different values on each header line, so that swapped axes would show up in the
// report or in the fields.
TEST(PathRead, ReportEchoesUnitsAndHeader) {
  std::string name =
      file_with("3\ninch furlong mm\n4 5 6\n1.25 2.5 0.125\n-1 2.0000004 3\n.\n1 2 3\n4 5 6\n.\n7 8 9\n");
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_path(&v, name.c_str()); });
  // Each unit is echoed with a blank after it, which leaves one before the line end. The extents
  // are printed with six decimals, so 2.0000004 appears as 2.000000.
  EXPECT_EQ(out, "read " + name +
                     "\n"
                     "   degrees of freedom: 3\n"
                     "   units: inch furlong mm \n"
                     "   segments: 2, points: 3\n"
                     "   nx: 4, ny: 5, nz: 6\n"
                     "   dx: 1.250000, dy: 2.500000, dz: 0.125000\n"
                     "   xmin: -1.000000, ymin: 2.000000, zmin: 3.000000\n");
  EXPECT_EQ(v.nx, 4u);
  EXPECT_EQ(v.ny, 5u);
  EXPECT_EQ(v.nz, 6u);
  // The rounding belongs to the report alone: the field holds the value as parsed from the file.
  EXPECT_DOUBLE_EQ(v.ymin, 2.0000004);
  // Reading a path also sets up the raster of its nx by ny grid, although the file holds no
  // samples.
  ASSERT_NE(v.array, nullptr);
  // The units are not kept: written back, every axis is in mm.
  std::string back = scratch() + "/back.path";
  capture([&] { kel_write_path(&v, back.c_str()); });
  // The first twelve characters are the dof line, two characters long, and the unit line, which is
  // three times "mm " and a line end.
  EXPECT_EQ(read_file(back).substr(0, 12), "3\nmm mm mm \n");
}

// One file that must be refused. The message starts with the number of the line the reader blames,
// which the test puts straight after "line ".
struct refusal {
  const char *name;
  std::string bytes;
  std::string message;  // after "kel: oops -- FILE, line "
};

void PrintTo(const refusal &c, std::ostream *os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<refusal> {};

TEST_P(Refused, OneLine) {
  const refusal &c = GetParam();
  std::string name = file_with(c.bytes);
  kel_vars v = init_vars();
  std::string out = fails([&] { kel_read_path(&v, name.c_str()); });
  // Cuts out the last line. The search starts before the closing newline, which would otherwise be
  // the one found. If the output is a single line, rfind returns npos and adding 1 wraps to 0, so
  // the whole text is taken.
  std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(last, "kel: oops -- " + name + ", line " + c.message + "\n");
}

const std::string header = "2\nmm mm\n10 10 1\n1 1 0\n0 0 0\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        refusal{"letter_in_body", header + ".\n1 x\n", "7: expected an integer for y"},
        refusal{"point_cut_short", header + ".\n1 2\n3\n", "8: expected an integer for y, found the end of the file"},
        refusal{"point_before_marker", header + "1 2\n", "6: point before the first segment marker"},
        refusal{"marker_before_marker", header + ".\n.\n1 2\n", "6: segment marker without a point"},
        refusal{"marker_at_end", header + ".\n1 2\n.\n", "8: segment marker without a point"},
        refusal{"marker_then_blank_end", header + ".\n1 2\n.\n\n", "8: segment marker without a point"},
        refusal{"zero_dof", "0\n10 10 1\n", "1: degrees of freedom must be at least 1"},
        refusal{"after_blank_lines", "\n\n2\nmm mm\n10 x 1\n", "5: expected an integer for ny"},
        refusal{"only_blank_lines", "\n \n",
                "1: expected an integer for degrees of freedom, found the end of the file"},
        refusal{"negative_dof", "-2\n", "1: degrees of freedom must be at least 1"},
        refusal{"dof_not_a_number", "two\nmm mm\n", "1: expected an integer for degrees of freedom"},
        refusal{"negative_count", "2\nmm mm\n10 -10 1\n1 1 0\n0 0 0\n", "3: ny is negative"},
        refusal{"too_many_rows", "2\nmm mm\n0 16777217 1\n", "3: ny is beyond 16777216 rows"},
        refusal{"count_not_a_number", "2\nmm mm\n10 ten 1\n", "3: expected an integer for ny"},
        refusal{"extent_not_a_number", "2\nmm mm\n10 10 1\n1 wide 0\n", "4: dy is not a number: wide"},
        refusal{"extent_not_finite", "2\nmm mm\n10 10 1\n1 1 0\n0 inf 0\n", "5: ymin is not a number: inf"},
        refusal{"header_cut_short", "2\nmm mm\n10 10 1\n1 1\n", "4: expected dz, found the end of the file"},
        refusal{"long_unit", "1\n" + std::string(255, 'u') + "\n", "2: a unit is longer than 254 characters"},
        refusal{"value_beyond_32_bits", header + ".\n2147483648 0\n", "7: x does not fit 32 bits"},
        refusal{"negative_beyond_32_bits", header + ".\n0 -2147483649\n", "7: y does not fit 32 bits"},
        refusal{"huge_value", header + ".\n0 99999999999999999999999\n", "7: y does not fit 32 bits"}),
    [](const ::testing::TestParamInfo<refusal> &info) { return std::string(info.param.name); });

// The longest unit that fits; long_unit in the table above has one character more and is refused.
TEST(PathRead, UnitOf254CharactersIsAccepted) {
  std::string unit(254, 'u');
  std::string name = file_with("1\n" + unit + "\n2 2 1\n1 1 0\n0 0 0\n.\n1\n");
  kel_vars v = init_vars();
  std::string out = capture([&] { kel_read_path(&v, name.c_str()); });
  EXPECT_NE(out.find("   units: " + unit + " \n"), std::string::npos);
}

// A grid whose raster cannot be had (a petabyte of samples) ends with one line, not an abort.
TEST(PathRead, RasterBeyondMemory) {
  // Both counts are 16777216, the largest ny the reader lets through, so the refusal has to come
  // from the allocation. The samples need 2^24 x 2^24 x 4 = 2^50 = 1125899906842624 bytes.
  std::string name = file_with("2\nmm mm\n16777216 16777216 1\n1 1 0\n0 0 0\n.\n1 2\n");
  kel_vars v = init_vars();
  std::string out = fails([&] { kel_read_path(&v, name.c_str()); });
  // Starts at the last "kel: " so that anything printed earlier does not matter.
  EXPECT_EQ(out.substr(out.rfind("kel: ")), "kel: oops -- out of memory (1125899906842624 bytes)\n");
}

// A refused file, in its header or its body, leaves the record exactly as an earlier read left it.
TEST(PathRead, RefusedFileLeavesTheRecordAsItWas) {
  std::string good = file_with("3\nmm mm mm\n4 5 6\n1 2 3\n-1 -2 -3\n.\n1 2 3\n");
  kel_vars v = init_vars();
  capture([&] { kel_read_path(&v, good.c_str()); });
  // A copy of the record holds the same pointers, so comparing them later shows whether path or
  // array was replaced. It would not show a change inside the path, which is why the values are
  // copied out separately on the next line.
  const kel_vars was = v;
  const segments held = contents(v);
  // The first file fails in its header. The other two have a valid header with other counts, 10 10
  // 1, and fail in the body, so they would show a reader that stores the header before it has seen
  // the whole file.
  for (const std::string &bytes :
       {std::string("2\nmm mm\n10 -10 1\n"), header + ".\n1 2\n3 x\n", header + ".\n1 2\n.\n"}) {
    SCOPED_TRACE(bytes);
    std::string name = file_with(bytes);
    fails([&] { kel_read_path(&v, name.c_str()); });
    EXPECT_EQ(v.path, was.path);
    EXPECT_EQ(v.array, was.array);
    EXPECT_EQ(contents(v), held);
    EXPECT_EQ(v.path->dof, 3);
    // Appending to the old path must still work after a refusal, so its cursor has to stand at the
    // tail.
    EXPECT_EQ(v.path->current, v.path->last);
    EXPECT_EQ(v.nx, 4u);
    EXPECT_EQ(v.ny, 5u);
    EXPECT_EQ(v.nz, 6u);
    EXPECT_EQ(v.dx, 1.0);
    EXPECT_EQ(v.dz, 3.0);
    EXPECT_EQ(v.xmin, -1.0);
    EXPECT_EQ(v.zmin, -3.0);
  }
}

// What the reader touches is its row pointers (8 bytes a row); the samples cost nothing, so a
// 10^6 x 10^6 grid reads within a limit far below its 3.6 TiB.
TEST(PathRead, RowPointersBeyondTheMemoryLimitRefused) {
  std::string huge = file_with("2\nmm mm\n1000000 1000000 1\n1 1 0\n0 0 0\n.\n1 2\n");
  kel_vars v = init_vars();
  // A million row pointers take 8000000 bytes, about 7.6 MiB and printed as 8. That passes under
  // 16 MiB and is refused under 4 MiB.
  kel_memory_limit(double(16u << 20));
  capture([&] { kel_read_path(&v, huge.c_str()); });
  EXPECT_EQ(v.nx, 1000000u);
  // The rows lie end to end in one block, so the last row starts 999999 x 1000000 samples after
  // the first. The l suffix makes the product long; it would overflow an int.
  EXPECT_EQ(v.array[999999] - v.array[0], 999999l * 1000000);
  kel_memory_limit(double(4u << 20));
  std::string out = fails([&] { kel_read_path(&v, huge.c_str()); });
  EXPECT_EQ(out.substr(out.rfind("kel: ")),
            "kel: oops -- " + huge + ": a grid of 1000000 rows needs 8 MiB, more than the memory limit of 4 MiB\n");
  // The limit is set without naming a record, so it would carry over into later tests if it were
  // not put back.
  kel_memory_limit(0);
}

TEST(PathRead, MissingFile) {
  kel_vars v = init_vars();
  // An arbitrary value that must survive, as the file fails to open before there is anything to
  // store.
  v.nx = 77;
  std::string name = scratch() + "/missing.path";
  EXPECT_EQ(fails([&] { kel_read_path(&v, name.c_str()); }), "kel: oops -- can't open " + name + "\n");
  EXPECT_EQ(v.nx, 77u);
}

// The raster of the path's grid is allocated but never touched: a 20000 x 20000 grid (1.6 GB
// of samples) costs no resident memory.
TEST(PathRead, RasterCostsNoResidentMemory) {
  std::string name = file_with("2\nmm mm\n20000 20000 1\n100 100 0\n0 0 0\n.\n1 2\n");
  // Taken before the read, so that the difference covers all the reader touches. The 20000 row
  // pointers are 160000 bytes, well within the 16 MiB allowed below.
  size_t before = resident();
  kel_vars v = init_vars();
  capture([&] { kel_read_path(&v, name.c_str()); });
  ASSERT_NE(v.array, nullptr);
  EXPECT_EQ(v.array[19999] - v.array[0], 19999l * 20000);
  EXPECT_LT(resident() - before, size_t(16) << 20);
}

TEST(PathWrite, LayoutAndReport) {
  kel_vars v = init_vars();
  v.nx = 11;
  v.ny = 12;
  v.nz = 3;
  v.dx = 1.5;
  // This value and the 1.0 / 3 below have more decimals than the file keeps, so the test sees the
  // rounding in the text and again after reading back.
  v.dy = 2.0000004;
  v.dz = 0.25;
  v.xmin = -1;
  v.ymin = 0;
  v.zmin = 1.0 / 3;
  // A path is built from the outside in: start with the dof, then a segment, then a point, then
  // one axis call per coordinate. Each call appends to the innermost item opened last.
  kel_path_start(&v, 3);
  kel_path_segment(&v);
  int values[][3] = {{0, 1, 2}, {-3, 40, 5}};
  for (auto &p : values) {
    kel_path_point(&v);
    for (int x : p) kel_path_axis(&v, x);
  }
  kel_path_segment(&v);
  kel_path_point(&v);
  for (int x : {7, 8, 9}) kel_path_axis(&v, x);
  std::string name = scratch() + "/out.path";
  std::string out = capture([&] { kel_write_path(&v, name.c_str()); });
  EXPECT_EQ(read_file(name),
            "3\nmm mm mm \n11 12 3\n1.500000 2.000000 0.250000\n-1.000000 0.000000 0.333333\n"
            ".\n0 1 2 \n-3 40 5 \n.\n7 8 9 \n");
  EXPECT_EQ(out, "write " + name +
                     "\n"
                     "   degrees of freedom: 3\n"
                     "   units: mm mm mm \n"
                     "   segments: 2, points: 3\n"
                     "   nx: 11, ny: 12, nz: 3\n"
                     "   dx: 1.500000, dy: 2.000000, dz: 0.250000\n"
                     "   xmin: -1.000000, ymin: 0.000000, zmin: 0.333333\n");
  // The cursors are left at the ends, so appending continues there.
  EXPECT_EQ(v.path->current, v.path->last);
  // Goes one level down each time: from the path to its first segment, then to the last point of
  // that segment. The writer walks the lists at each level, so each level's cursor is checked.
  EXPECT_EQ(v.path->first->current, v.path->first->last);
  EXPECT_EQ(v.path->first->last->current, v.path->first->last->last);

  kel_vars back = init_vars();
  capture([&] { kel_read_path(&back, name.c_str()); });
  EXPECT_EQ(contents(back), contents(v));
  EXPECT_EQ(back.nz, 3u);
  // The text carries six decimals, so 1.0 / 3 comes back as 0.333333 and not as the value that was
  // written.
  EXPECT_DOUBLE_EQ(back.zmin, 0.333333);
}

// The reader refuses a marker without a point, so the first segment, left empty here, must produce
// no marker and must not be counted in the report.
TEST(PathWrite, SegmentWithoutPointsIsLeftOut) {
  kel_vars v = init_vars();
  v.nx = v.ny = v.nz = 2;
  kel_path_start(&v, 2);
  kel_path_segment(&v);
  kel_path_segment(&v);
  kel_path_point(&v);
  kel_path_axis(&v, 1);
  kel_path_axis(&v, 1);
  std::string name = scratch() + "/out.path";
  std::string out = capture([&] { kel_write_path(&v, name.c_str()); });
  EXPECT_NE(out.find("   segments: 1, points: 1\n"), std::string::npos);
  kel_vars back = init_vars();
  capture([&] { kel_read_path(&back, name.c_str()); });
  EXPECT_EQ(contents(back), (segments{{{1, 1}}}));
}

TEST(PathWrite, FailuresLeaveNoFile) {
  kel_vars v = init_vars();
  // A path with a dof and no segments passes the header checks, so the failures below come from
  // opening and writing the file.
  kel_path_start(&v, 2);
  std::string dir = scratch();
  std::string missing = dir + "/no/such/folder.path";
  EXPECT_EQ(fails([&] { kel_write_path(&v, missing.c_str()); }), "kel: oops -- can't open " + missing + "\n");
  // On Linux /dev/full opens normally and fails each write with "No space left on device", which
  // tests the error path without filling a disk.
  EXPECT_EQ(fails([&] { kel_write_path(&v, "/dev/full"); }),
            "kel: oops -- can't write /dev/full: No space left on device\n");
  EXPECT_TRUE(list_dir(dir).empty());
}

// Points of four values with up to 11 characters each, written through blocks of every size
// from the default down to a few bytes: the same file, and the one the layout gives by hand.
TEST(PathWrite, BodyAcrossBlocks) {
  kel_vars v = init_vars();
  v.nx = v.ny = v.nz = 2;
  segments body;
  std::string expected = "4\nmm mm mm mm \n2 2 2\n0.000000 0.000000 0.000000\n0.000000 0.000000 0.000000\n";
  for (int i = 0; i < 3000; ++i) {
    body.emplace_back();
    expected += ".\n";
    // Segments hold one, two and three points in turn, so 3000 segments make 6000 points, the
    // count expected in the report.
    for (int k = 0; k <= i % 3; ++k) {
      // Covers the widest value, -2147483648 with 11 characters, next to short ones, so block ends
      // fall at varying places in the lines. The last product stays within an int: 2999 x 700001
      // is 2099302999.
      std::vector<int> point{INT32_MIN + i, -i - k, INT32_MAX - i, i * 700001};
      body.back().push_back(point);
      for (int value : point) expected += std::to_string(value) + " ";
      expected += "\n";
    }
  }
  build_path(&v, 4, body);
  std::string name = scratch() + "/long.path";
  // Size 0 selects the default block. A block of 1 or 13 bytes is smaller than a line of four
  // values, so lines have to be continued across blocks.
  for (size_t bytes : {size_t(0), size_t(1), size_t(13), size_t(64), size_t(4096)}) {
    kel::set_block_size(bytes);
    std::string out = capture([&] { kel_write_path(&v, name.c_str()); });
    // Put back at once, because the size is shared by later writes in the process.
    kel::set_block_size(0);
    EXPECT_NE(out.find("   segments: 3000, points: 6000\n"), std::string::npos);
    // Compared as a bool, since EXPECT_EQ would print both texts in full on a mismatch and they
    // run to hundreds of kilobytes.
    EXPECT_TRUE(read_file(name) == expected) << "block of " << bytes << " bytes";
  }
}

// A header the reader would refuse is refused with one line, before anything is opened: an
// existing file stays as it was and nothing is left beside it.
TEST(PathWrite, RefusesHeadersItsReaderRefuses) {
  // Each case is a change that spoils one thing in a record that could otherwise be written, and
  // the fault the writer must name. The name hides the refusal type of the reader's table within
  // this test.
  struct refusal {
    std::function<void(kel_vars *)> change;
    std::string fault;
  } cases[] = {
      {[](kel_vars *v) { v->path = nullptr; }, "degrees of freedom must be at least 1, not 0"},
      {[](kel_vars *v) { kel_path_start(v, -3); }, "degrees of freedom must be at least 1, not -3"},
      {[](kel_vars *v) { v->nx = 2147483648u; }, "nx 2147483648 is beyond 2147483647"},
      {[](kel_vars *v) { v->ny = 16777217; }, "ny 16777217 is beyond 16777216"},
      {[](kel_vars *v) { v->nz = UINT32_MAX; }, "nz 4294967295 is beyond 2147483647"},
      {[](kel_vars *v) { v->dx = std::nan(""); }, "dx nan is not finite"},
      {[](kel_vars *v) { v->dz = HUGE_VAL; }, "dz inf is not finite"},
      {[](kel_vars *v) { v->zmin = -HUGE_VAL; }, "zmin -inf is not finite"},
      // "%f" writes 255 characters for -1e246 and 254 for 1e246 (below).
      {[](kel_vars *v) { v->ymin = -1e246; }, "ymin -1e+246 takes more than 254 characters"},
      // Points of another number of values than dof would be misread as other points.
      {[](kel_vars *v) {
         // The valid path already has one segment, so this adds segment 2, whose point gets one
         // value where the dof is 2. Segments and points are counted from 1 in the message.
         kel_path_segment(v);
         kel_path_point(v);
         kel_path_axis(v, 5);
       },
       "point 1 of segment 2 holds 1 values, not 2"},
      {[](kel_vars *v) { kel_path_axis(v, 5); }, "point 1 of segment 1 holds 3 values, not 2"},
  };
  std::string dir = scratch(), name = dir + "/out.path";
  for (const refusal &c : cases) {
    kel_vars v = init_vars();
    v.nx = v.ny = v.nz = 2;
    build_path(&v, 2, {{{1, 1}}});
    c.change(&v);
    // Written afresh for each case, so that a change made by one case cannot hide in the next.
    write_file(name, "older path\n");
    EXPECT_EQ(fails([&] { kel_write_path(&v, name.c_str()); }),
              "kel: oops -- can't write " + name + ": " + c.fault + "\n");
    EXPECT_EQ(read_file(name), "older path\n");
    // One entry means that no temporary file was left next to the old one.
    EXPECT_EQ(list_dir(dir).size(), 1u);
  }

  // The limits themselves are written, and read back.
  kel_vars v = init_vars();
  v.nx = INT32_MAX;  // no rows, so that reading it back allocates no pixels
  v.ny = 0;
  v.nz = INT32_MAX;
  // "%f" gives 1e246 as 247 digits, a point and six decimals, 254 characters in all. The minus
  // sign of -1e245 takes the place of one digit, so it has the same length.
  v.xmin = 1e246;
  v.dy = -1e245;
  build_path(&v, 1, {{{7}}});
  capture([&] { kel_write_path(&v, name.c_str()); });
  // The row limit is tried in a second write and checked in the text alone; reading it back would
  // need 128 MiB of row pointers.
  v.ny = 16777216;
  v.nx = 1;
  kel_vars back = init_vars();
  capture([&] { kel_read_path(&back, name.c_str()); });
  EXPECT_EQ(back.nx, uint32_t(INT32_MAX));
  EXPECT_EQ(back.nz, uint32_t(INT32_MAX));
  // "%f" writes out the integer digits of the double in full, so parsing gives the identical value
  // and an exact comparison holds.
  EXPECT_EQ(back.xmin, 1e246);
  EXPECT_EQ(back.dy, -1e245);
  EXPECT_EQ(contents(back), (segments{{{7}}}));
  capture([&] { kel_write_path(&v, name.c_str()); });
  EXPECT_NE(read_file(name).find("\n1 16777216 2147483647\n"), std::string::npos);
}

}  // namespace
