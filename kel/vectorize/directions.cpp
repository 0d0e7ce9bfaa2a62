// kel_directions: marks every interior pixel with the direction code its 3x3 neighbourhood
// selects in the rule table.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kel/kel.h"
#include "kel/support/store.h"
#include "kel/support/threads.h"
#include "kel/vectorize/rules.h"

namespace {

// Cells of a pattern in the order of their weights 4^0 .. 4^8.
enum cell { NW, N, NE, W, C, E, SW, S, SE };

// For each orientation, the cell of the unturned pattern that each turned cell takes.
constexpr int quarter_cw[9] = {SW, W, NW, S, C, N, SE, E, NE};
constexpr int half_turn[9] = {SE, S, SW, E, C, W, NE, N, NW};
constexpr int quarter_acw[9] = {NE, E, SE, N, C, S, NW, W, SW};

uint32_t index_of(const int digits[9], const int *from) {
  uint32_t code = 0;
  for (int i = 8; i >= 0; --i) code = code * 4 + uint32_t(digits[from ? from[i] : i]);
  return code;
}

// The code turned by quarter turns clockwise; 0 for a code that does not turn.
int turned(const kel_vars *v, int code, int quarters) {
  const int ring[4] = {v->north, v->east, v->south, v->west};
  if (code == v->stop || code == v->corner) return code;
  for (int i = 0; i < 4; ++i)
    if (code == ring[i]) return ring[(i + quarters) % 4];
  return 0;
}

// Writes the pattern and its three turns, each replacing what the entry held.
void add_rule(const kel_vars *v, int32_t *table, const int digits[9], int code) {
  table[index_of(digits, nullptr)] = code;
  if (!turned(v, code, 1)) return;
  table[index_of(digits, quarter_cw)] = turned(v, code, 1);
  table[index_of(digits, half_turn)] = turned(v, code, 2);
  table[index_of(digits, quarter_acw)] = turned(v, code, 3);
}

struct rule {
  const char *digits;  // NW N NE, W centre E, SW S SE
  char code;           // n, e, s, w, x (stop), c (corner)
};

// clang-format off
constexpr rule the_rules[39] = {
    {"011111111", 'n'}, {"101111111", 'e'}, {"001111111", 'e'}, {"100111111", 'e'},
    {"010111111", 'e'}, {"011110111", 's'}, {"110011111", 'e'}, {"101011111", 'e'},
    {"101110111", 's'}, {"011111110", 'c'}, {"011111101", 'n'}, {"110111101", 'w'},
    {"101111110", 's'}, {"101111011", 'e'}, {"001011111", 'e'}, {"010011111", 'e'},
    {"010110111", 's'}, {"010111011", 'e'}, {"010111110", 's'}, {"110011011", 'e'},
    {"011110110", 's'}, {"101011011", 'e'}, {"101110110", 's'}, {"011011011", 'n'},
    {"001011011", 'e'}, {"100110110", 's'}, {"010011011", 'e'}, {"010110110", 's'},
    {"001110110", 's'}, {"100011011", 'e'}, {"000011011", 'e'}, {"200211211", 'e'},
    {"201211211", 'e'}, {"210211211", 'e'}, {"002112112", 'x'}, {"102112112", 'x'},
    {"002112102", 'x'}, {"012112112", 'x'}, {"012112102", 'x'},
};
// clang-format on

int code_of(const kel_vars *v, char c) {
  switch (c) {
    case 'n': return v->north;
    case 'e': return v->east;
    case 's': return v->south;
    case 'w': return v->west;
    case 'x': return v->stop;
    default: return v->corner;
  }
}

// Digits of one column of a neighbourhood (the cells above, at and below a pixel) packed with
// weights 1, 4^3 and 4^6, so that the neighbourhood code of the pixel at column c is
// column(c - 1) + 4 column(c) + 16 column(c + 1).
constexpr uint32_t outside = 2;
constexpr uint32_t outside_column = outside | outside << 6 | outside << 12;

}  // namespace

namespace kel {

const int32_t *rules(kel_vars *v) {
  kel_store &s = store(v);
  const uint8_t codes[6] = {v->north, v->east, v->south, v->west, v->stop, v->corner};
  if (s.rule_table.size() == rule_entries && memcmp(s.rule_codes, codes, sizeof codes) == 0) return s.rule_table.data();
  // A record copy with other codes rebuilds the table for its own.
  s.rule_table.assign(rule_entries, 0);
  memcpy(s.rule_codes, codes, sizeof codes);
  int32_t *table = s.rule_table.data();
  for (const rule &r : the_rules) {
    int digits[9];
    for (int i = 0; i < 9; ++i) digits[i] = r.digits[i] - '0';
    add_rule(v, table, digits, code_of(v, r.code));
  }
  return table;
}

uint32_t state(const kel_vars *v, int row, int column) {
  uint32_t code = 0, weight = 1;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc, weight *= 4) {
      int r = row + dr, c = column + dc;
      uint32_t digit = outside;
      if (r >= 0 && c >= 0 && uint32_t(r) < v->ny && uint32_t(c) < v->nx)
        digit = (v->array[r][c] & v->interior) ? 1 : 0;
      code += digit * weight;
    }
  return code;
}

}  // namespace kel

namespace {

// Marks rows r0 to r1 - 1; above and below_band hold the digits of the rows next to the band
// (null at the raster's edge). What it reads is passed by value, so that a write into the raster
// cannot alias it and the loops keep it in registers.
void mark_band(uint32_t **array, uint32_t nx, uint32_t ny, uint32_t interior, const int32_t *table, uint32_t r0,
               uint32_t r1, const uint8_t *above, const uint8_t *below_band) {
  constexpr uint32_t centre_interior = 1u << 8, centre_digit = 1u << 6;
  constexpr uint32_t full_column = 1u | 1u << 6 | 1u << 12;
  const uint32_t full_value = interior | uint32_t(table[full_column * 21]);  // 1 + 4 + 16 columns
  // columns[c + 1] holds column c; the two ends stand for the columns outside the raster.
  // Scratch for this band only.
  std::vector<uint32_t> window(size_t(nx) + 2);
  uint32_t *columns = window.data();
  columns[0] = columns[nx + 1] = outside_column;
  uint32_t *col = columns + 1;
  // Rows r0 - 1 and r0, as if the row before r0 had been processed.
  const uint32_t *own = array[r0];
  for (uint32_t c = 0; c < nx; ++c)
    col[c] = (above ? uint32_t(above[c]) : outside) << 6 | ((own[c] & interior) ? 1u : 0u) << 12;
  for (uint32_t r = r0; r < r1; ++r) {
    if (r + 1 == ny) {
      for (uint32_t c = 0; c < nx; ++c) col[c] = col[c] >> 6 | outside << 12;
    } else if (r + 1 == r1) {
      for (uint32_t c = 0; c < nx; ++c) col[c] = col[c] >> 6 | uint32_t(below_band[c]) << 12;
    } else {
      const uint32_t *below = array[r + 1];
      for (uint32_t c = 0; c < nx; ++c) col[c] = col[c] >> 6 | ((below[c] & interior) ? 1u : 0u) << 12;
    }
    uint32_t *row = array[r];
    auto mark = [&](uint32_t c0, uint32_t c1) {
      for (uint32_t c = c0; c < c1; ++c) {
        uint32_t code = columns[c] + 4 * columns[c + 1] + 16 * columns[c + 2];
        if (code & centre_interior) row[c] = interior | uint32_t(table[code]);
      }
    };
    // Most groups of eight pixels lie wholly outside the copper (nothing is written) or wholly
    // inside it, already holding what the full neighbourhood gives: those are passed over.
    uint32_t c = 0;
    for (; c + 8 <= nx; c += 8) {
      uint32_t centres = 0, other = 0, changed = 0;
      for (uint32_t k = 0; k < 8; ++k) centres |= col[c + k];
      if (!(centres & centre_digit)) continue;
      for (uint32_t k = 0; k < 10; ++k) other |= columns[c + k] ^ full_column;
      for (uint32_t k = 0; k < 8; ++k) changed |= row[c + k] ^ full_value;
      if (other | changed) mark(c, c + 8);
    }
    mark(c, nx);
  }
}

}  // namespace

// One pass down each band of rows keeps, for every column, the packed digits of the rows above,
// at and below the current row (shifting one row out and the next one in), so each pixel costs
// one read of the row below; the codes of a row then come from three neighbouring columns. The
// result is the one state() gives for every pixel. The bands run on the thread pool: the interior
// bits of the rows next to each band are read before any band is marked (marking never changes
// bit 0, but another band's thread is writing those rows).
void kel_directions(kel_vars *v) {
  const uint32_t nx = v->nx, ny = v->ny;
  if (nx == 0 || ny == 0) return;
  const int32_t *table = kel::rules(v);
  const uint32_t interior = v->interior;
  // Bands of at least 64 rows keep the saved rows to 1/32 byte a pixel.
  const uint32_t rows = std::max<uint32_t>(kel::band_rows(nx), 64);
  const size_t bands = (size_t(ny) + rows - 1) / rows;
  // Digits (0 or 1) of the first and the last row of every band.
  std::vector<uint8_t> ends(bands * 2 * size_t(nx));
  auto first_of = [&](size_t b) { return ends.data() + 2 * b * nx; };
  auto last_of = [&](size_t b) { return ends.data() + (2 * b + 1) * nx; };
  if (bands > 1)
    kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
      const uint32_t *top = v->array[b * rows], *bottom = v->array[std::min<size_t>(ny, (b + 1) * rows) - 1];
      uint8_t *f = first_of(b), *l = last_of(b);
      for (uint32_t c = 0; c < nx; ++c) f[c] = (top[c] & interior) ? 1 : 0;
      for (uint32_t c = 0; c < nx; ++c) l[c] = (bottom[c] & interior) ? 1 : 0;
    });
  kel::parallel(bands, kel::threads(), [&](size_t b, unsigned) {
    const uint32_t r0 = uint32_t(b * rows), r1 = uint32_t(std::min<size_t>(ny, size_t(r0) + rows));
    mark_band(v->array, nx, ny, interior, table, r0, r1, b > 0 ? last_of(b - 1) : nullptr,
              r1 < ny ? first_of(b + 1) : nullptr);
  });
}
