// kel_write_array and kel_read_array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/kel.h"
#include "kel/support/block.h"
#include "kel/support/store.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Row-major: cell (i, j) comes from values[i * nx + j], so values must hold nx * ny entries, since
// the indexing is unchecked. With ny 0 the loops do not run and values may be empty.
kel_vars raster(uint32_t nx, uint32_t ny, const std::vector<uint32_t> &values) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = 8;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  for (uint32_t i = 0; i < ny; ++i)
    for (uint32_t j = 0; j < nx; ++j) v.array[i][j] = values[i * nx + j];
  return v;
}

// Joins the rows in the order raster() takes them, so the result compares directly with a vector
// given to it.
std::vector<uint32_t> cells(const kel_vars &v) {
  std::vector<uint32_t> c;
  for (uint32_t i = 0; i < v.ny; ++i) c.insert(c.end(), v.array[i], v.array[i] + v.nx);
  return c;
}

// Members are initialised in declaration order, so dir has to stand before name. No file exists at
// name until a test writes one.
struct ArrayFileTest : ::testing::Test {
  std::string dir = scratch();
  std::string name = dir + "/a.array";
};

TEST_F(ArrayFileTest, ExactBytesAndReport) {
  kel_vars v = raster(3, 2, {1, 2, 300, 256, 255, 0});
  // Replaces the 1 that raster() sets, so the third count in the file is seen to come from the
  // record.
  v.nz = 7;
  v.dx = 1.5;
  v.dy = 2.25;
  v.dz = 0.0;
  v.xmin = -3.5;
  v.ymin = 0.1;
  v.zmin = 65536.0;
  std::string out = capture([&] { kel_write_array(&v, name.c_str()); });
  EXPECT_EQ(out, "write " + name +
                     "\n"
                     "   nx: 3, ny: 2, nz: 7\n"
                     "   dx: 1.500000, dy: 2.250000, dz: 0.000000\n"
                     "   xmin: -3.500000, ymin: 0.100000, zmin: 65536.000000\n");
  // Three little-endian 32-bit counts, six single-precision reals, then one byte a pixel: 36 + 6 =
  // 42 bytes. The length is passed because the literal holds zero bytes, and without it the string
  // would end after the first \x03.
  const std::string expected(
      "\x03\x00\x00\x00"
      "\x02\x00\x00\x00"
      "\x07\x00\x00\x00"
      "\x00\x00\xc0\x3f"  // 1.5f
      "\x00\x00\x10\x40"  // 2.25f
      "\x00\x00\x00\x00"  // 0
      "\x00\x00\x60\xc0"  // -3.5f
      "\xcd\xcc\xcc\x3d"  // 0.1f
      "\x00\x00\x80\x47"  // 65536f
      "\x01\x02\x2c"      // row 0: 300 is 44
      "\x00\xff\x00",     // row 1: 256 is 0
      42);
  EXPECT_EQ(read_file(name), expected);
}

TEST_F(ArrayFileTest, RoundTripIntoAnotherRecord) {
  std::vector<uint32_t> values;
  // From k = 7 on the values pass 255 (7 * 37 = 259), so most pixels lose their high bits in the
  // file.
  for (uint32_t k = 0; k < 70 * 3; ++k) values.push_back(k * 37);
  kel_vars a = raster(70, 3, values);
  a.nz = 2;
  a.dx = 12.345678901;
  a.dy = 0.1;
  a.dz = 1e30;
  a.xmin = -0.001;
  a.ymin = 3.0;
  a.zmin = -7.25;
  capture([&] { kel_write_array(&a, name.c_str()); });

  kel_vars b = init_vars();
  // Two stale values with opposite fates: dx must be overwritten by the file, bit_depth must
  // survive the read.
  b.bit_depth = 16;
  b.dx = 99.0;
  std::string out = capture([&] { kel_read_array(&b, name.c_str()); });
  EXPECT_EQ(out, "read " + name +
                     "\n"
                     "   nx: 70, ny: 3, nz: 2\n"
                     "   dx: 12.345679, dy: 0.100000, dz: 1000000015047466219876688855040.000000\n"
                     "   xmin: -0.001000, ymin: 3.000000, zmin: -7.250000\n");
  EXPECT_EQ(b.nx, 70u);
  EXPECT_EQ(b.ny, 3u);
  EXPECT_EQ(b.nz, 2u);
  EXPECT_EQ(b.bit_depth, 16u);  // not stored, left as it was
  // Every real comes back as its single-precision value.
  EXPECT_EQ(b.dx, double(float(a.dx)));
  EXPECT_EQ(b.dy, double(float(a.dy)));
  EXPECT_EQ(b.dz, double(float(a.dz)));
  EXPECT_EQ(b.xmin, double(float(a.xmin)));
  EXPECT_EQ(b.ymin, 3.0);
  EXPECT_EQ(b.zmin, -7.25);
  // Only the low byte of each pixel is stored: 259 comes back as 3.
  std::vector<uint32_t> low;
  for (uint32_t x : values) low.push_back(x % 256);
  EXPECT_EQ(cells(b), low);
}

TEST_F(ArrayFileTest, NoRows) {
  kel_vars v = raster(5, 0, {});
  capture([&] { kel_write_array(&v, name.c_str()); });
  // The header alone: nine fields of 4 bytes.
  EXPECT_EQ(read_file(name).size(), 36u);
  kel_vars b = init_vars();
  capture([&] { kel_read_array(&b, name.c_str()); });
  EXPECT_EQ(b.nx, 5u);
  EXPECT_EQ(b.ny, 0u);
  EXPECT_NE(b.array, nullptr);
}

TEST_F(ArrayFileTest, ShortFilesLeaveTheRecordAlone) {
  kel_vars v = raster(3, 2, {1, 2, 3, 4, 5, 6});
  capture([&] { kel_write_array(&v, name.c_str()); });
  std::string whole = read_file(name);
  std::string no_columns = whole.substr(0, 36);
  // The second count is 0x00100001 = 1048577, one above 2^20. With 0 columns the pixels take 0
  // bytes, so the length of the file cannot expose the row count and the reader needs a separate
  // limit.
  no_columns.replace(0, 8, std::string("\0\0\0\0\x01\0\x10\0", 8));  // 0 x 1048577, no pixels
  std::string huge = whole.substr(0, 36);
  // The product of the two counts fits in 64 bits but would wrap to 1 in 32.
  for (int k = 0; k < 8; ++k) huge[k] = '\xff';  // 4294967295 x 4294967295 pixels
  struct {
    const char *what;
    std::string bytes, message;
  } cases[] = {
      {"empty", "", " is too short for an array file header\n"},
      {"header cut", whole.substr(0, 35), " is too short for an array file header\n"},
      {"pixels cut", whole.substr(0, 41), " is too short for an array file of 3 x 2 pixels\n"},
      {"no pixels", whole.substr(0, 36), " is too short for an array file of 3 x 2 pixels\n"},
      {"rows without columns", no_columns, ": an array file of 0 x 1048577 pixels has too many rows\n"},
      {"huge header", huge, " is too short for an array file of 4294967295 x 4294967295 pixels\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = dir + "/short.array";
    write_file(bad, c.bytes);
    // The record already holds a raster, so the checks below can tell an untouched record from one
    // cleared or half filled.
    kel_vars b = raster(1, 1, {9});
    b.dx = 4.0;
    uint32_t **array = b.array;
    EXPECT_EQ(fails([&] { kel_read_array(&b, bad.c_str()); }), "kel: oops -- " + bad + c.message);
    EXPECT_EQ(b.nx, 1u);
    EXPECT_EQ(b.ny, 1u);
    EXPECT_EQ(b.dx, 4.0);
    EXPECT_EQ(b.array, array);
  }
}

TEST_F(ArrayFileTest, ShortStreamIsRefusedToo) {
  // A pipe has no size to look at beforehand: the missing pixels are found while reading.
  kel_vars v = raster(3, 2, {1, 2, 3, 4, 5, 6});
  capture([&] { kel_write_array(&v, name.c_str()); });
  std::string fifo = dir + "/fifo";
  // 40 bytes are the header and 4 of the 6 pixels. Opening a FIFO for writing blocks until a
  // reader opens it, so head runs in the background; in the foreground the shell would wait for a
  // read that starts only after it returns.
  ASSERT_EQ(
      run({"/bin/sh", "-c", "mkfifo '" + fifo + "' && (head -c 40 '" + name + "' > '" + fifo + "' &) >/dev/null 2>&1"})
          .status,
      0);
  kel_vars b = init_vars();
  EXPECT_EQ(fails([&] { kel_read_array(&b, fifo.c_str()); }),
            "kel: oops -- " + fifo + " is too short for an array file of 3 x 2 pixels\n");
  EXPECT_EQ(b.array, nullptr);
}

TEST_F(ArrayFileTest, FilesThatCannotBeOpened) {
  kel_vars v = raster(1, 1, {1});
  std::string absent = dir + "/absent.array", folder = dir + "/no/such/a.array";
  EXPECT_EQ(fails([&] { kel_read_array(&v, absent.c_str()); }), "kel: oops -- can't open " + absent + "\n");
  EXPECT_EQ(fails([&] { kel_write_array(&v, folder.c_str()); }), "kel: oops -- can't open " + folder + "\n");
  // /dev/full opens normally and fails writes with ENOSPC, which reaches the error path past the
  // open.
  if (exists("/dev/full")) {
    EXPECT_EQ(fails([&] { kel_write_array(&v, "/dev/full"); }),
              "kel: oops -- can't write /dev/full: No space left on device\n");
  }
}

// What the reader refuses is not written: rows without columns beyond 2^20.
TEST_F(ArrayFileTest, WriterRefusesWhatItsReaderRefuses) {
  kel_vars v = init_vars();
  v.nx = 0;
  v.ny = (1u << 20) + 1;
  v.array = kel::rows<uint32_t>(&v, v.nx, v.ny);
  std::string name = dir + "/tall.array";
  EXPECT_EQ(fails([&] { kel_write_array(&v, name.c_str()); }),
            "kel: oops -- can't write " + name + ": an array file of 0 x 1048577 pixels has too many rows\n");
  // The refusal comes before the file is created, so no empty file stays behind.
  EXPECT_FALSE(exists(name));
  // The limit itself is accepted. The rows were allocated for one more, so the array still covers
  // this count.
  v.ny = 1u << 20;
  capture([&] { kel_write_array(&v, name.c_str()); });
  kel_vars back = init_vars();
  capture([&] { kel_read_array(&back, name.c_str()); });
  EXPECT_EQ(back.ny, 1u << 20);
}

// Rows longer and shorter than the block, written through blocks of every size from the default
// down to one byte: the same file, and the one the layout gives by hand.
TEST_F(ArrayFileTest, PixelsAcrossBlocks) {
  const uint32_t nx = 1000, ny = 3;
  std::vector<uint32_t> values;
  std::string expected("\xe8\x03\0\0\x03\0\0\0\x01\0\0\0", 12);  // 1000, 3, 1
  expected += std::string(24, '\0');                             // the six reals, all 0
  for (uint32_t k = 0; k < nx * ny; ++k) {
    values.push_back(k * 7);
    expected += char(k * 7 % 256);
  }
  kel_vars v = raster(nx, ny, values);
  // 999 and 1000 lie on either side of the point where a block holds a whole row, and 4096 exceeds
  // the entire 3036-byte file.
  for (size_t bytes : {size_t(0), size_t(1), size_t(100), size_t(999), size_t(1000), size_t(4096)}) {
    kel::set_block_size(bytes);
    capture([&] { kel_write_array(&v, name.c_str()); });
    // Restores the default at once, so the size under test does not carry over into later tests.
    kel::set_block_size(0);
    EXPECT_TRUE(read_file(name) == expected) << "block of " << bytes << " bytes";
  }
}

}  // namespace
