// kel_read_mesh: STL meshes as tools export them, binary or ASCII, refused with what to do.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/files/stl.h"
#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/input.h"
#include "kel/support/store.h"

#define MSG_MESH_READ_HEADER \
  KEL_OOPS "%s is shorter than an STL header and count (84 bytes): give a binary or an ASCII STL file\n"
#define MSG_MESH_READ_SIZE \
  KEL_OOPS "%s is %llu bytes, but its count of %u triangles makes %llu: export the mesh again\n"
#define MSG_MESH_READ_SHORT KEL_OOPS "%s holds fewer than the %u triangles its count declares: give the whole file\n"
#define MSG_MESH_READ_TEXT KEL_OOPS "%s line %u: expected %s, found %s: fix the line or export the mesh again\n"
#define MSG_MESH_READ_VERTEX \
  KEL_OOPS "%s: triangle %u has a vertex that is not a finite number: fix the mesh or export it again\n"
#define MSG_MESH_READ_EMPTY KEL_OOPS "%s holds no triangles: give a mesh with its surface\n"

namespace {

// ASCII STL as a stream of words, each with the line it starts on (1 the first): the bytes
// already read for the header first, then the rest of the input, so that a pipe is read once.
struct words {
  kel::input &in;
  const char *name;
  const unsigned char *head;
  size_t head_size;
  size_t at = 0;
  int back = -2;  // a character given back, -2 for none
  unsigned line = 1;
  std::string word;

  words(kel::input &in, const char *name, const unsigned char *head, size_t head_size)
      : in(in), name(name), head(head), head_size(head_size) {}

  int get() {
    if (back != -2) {
      const int c = back;
      back = -2;
      return c;
    }
    return at < head_size ? head[at++] : in.get();
  }

  // The next word, empty at the end of the file.
  const std::string &next() {
    word.clear();
    int c;
    while ((c = get()) >= 0 && std::isspace(c))
      if (c == '\n') ++line;
    while (c >= 0 && !std::isspace(c)) {
      word.push_back(char(c));
      c = get();
    }
    if (c >= 0) back = c;
    return word;
  }

  // The rest of the line, as a solid's name.
  void skip_line() {
    int c;
    while ((c = get()) >= 0 && c != '\n') {
    }
    if (c == '\n') ++line;
  }

  [[noreturn]] void fail(const char *expected) const {
    const std::string found = word.empty() ? "the end of the file" : "'" + word.substr(0, 40) + "'";
    kel::fatal(MSG_MESH_READ_TEXT, name, line, expected, found.c_str());
  }

  void expect(const char *keyword) {
    if (strcasecmp(next().c_str(), keyword) != 0) fail((std::string("'") + keyword + "'").c_str());
  }

  // A number in any form strtod reads, the whole word.
  float number() {
    next();
    char *end = nullptr;
    const double value = word.empty() ? 0 : std::strtod(word.c_str(), &end);
    if (word.empty() || *end) fail("a number");
    return static_cast<float>(value);
  }
};

void read_text(kel_vars *v, kel::input &in, const unsigned char *head, size_t got, kel_mesh_type *m, const char *name) {
  words w(in, name, head, got);
  w.expect("solid");
  w.skip_line();
  uint32_t count = 0;
  for (;;) {
    const std::string &word = w.next();
    if (strcasecmp(word.c_str(), "endsolid") == 0) {
      w.skip_line();
      // Another solid, or the end of the file.
      if (w.next().empty()) break;
      if (strcasecmp(w.word.c_str(), "solid") != 0) w.fail("'solid' or the end of the file");
      w.skip_line();
      continue;
    }
    if (strcasecmp(word.c_str(), "facet") != 0) w.fail("'facet' or 'endsolid'");
    if (count == UINT32_MAX) w.fail("at most 4294967295 triangles");
    w.expect("normal");
    kel_triangle_type *t = kel::stl_triangle(v, m);
    for (float &n : t->normal) n = w.number();
    w.expect("outer");
    w.expect("loop");
    for (float *vertex : {t->vertex1, t->vertex2, t->vertex3}) {
      w.expect("vertex");
      for (int i = 0; i < 3; ++i) vertex[i] = w.number();
    }
    w.expect("endloop");
    w.expect("endfacet");
    ++count;
  }
  m->number = count;
}

// An ASCII file starts with "solid" and holds no control characters but white space; binary
// headers that start with "solid" nearly always hold zero bytes in the header or the count.
bool looks_like_text(const unsigned char *head, size_t got) {
  size_t at = 0;
  while (at < got && std::isspace(head[at])) ++at;
  if (got - at < 5 || strncasecmp(reinterpret_cast<const char *>(head + at), "solid", 5) != 0) return false;
  for (size_t i = 0; i < got; ++i)
    if (head[i] < 32 && !std::isspace(head[i])) return false;
  return true;
}

}  // namespace

void kel_read_mesh(kel_vars *v, const char *name) {
  kel::input in(name);
  unsigned char head[kel::stl_header_size + 4];
  const size_t got = in.read(head, sizeof head);
  struct stat st;
  const bool regular = stat(name, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t counted = got == sizeof head ? sizeof head + uint64_t(kel::stl_count(head)) * kel::stl_record_size : 0;
  // A regular file exactly as long as its count says is binary, whatever its header holds.
  const bool exact = regular && got == sizeof head && uint64_t(st.st_size) == counted;

  kel_mesh_type *m = kel::node<kel_mesh_type>(v);
  if (!exact && looks_like_text(head, got)) {
    read_text(v, in, head, got, m, name);
  } else {
    if (got < sizeof head) kel::fatal(MSG_MESH_READ_HEADER, name);
    const uint32_t count = kel::stl_count(head);
    if (regular && uint64_t(st.st_size) != counted)
      kel::fatal(MSG_MESH_READ_SIZE, name, (unsigned long long)st.st_size, count, (unsigned long long)counted);
    kel::stl_records(v, in, m, count, MSG_MESH_READ_SHORT, name);
    m->number = count;
  }
  if (!m->first) kel::fatal(MSG_MESH_READ_EMPTY, name);

  // Every vertex finite, so that the bounds are the mesh's own.
  for (int i = 0; i < 3; ++i) {
    m->min[i] = HUGE_VALF;
    m->max[i] = -HUGE_VALF;
  }
  uint32_t index = 0;
  for (const kel_triangle_type *t = m->first; t; t = t->next) {
    ++index;
    for (const float *vertex : {t->vertex1, t->vertex2, t->vertex3})
      for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(vertex[i])) kel::fatal(MSG_MESH_READ_VERTEX, name, index);
        m->min[i] = std::fmin(m->min[i], vertex[i]);
        m->max[i] = std::fmax(m->max[i], vertex[i]);
      }
  }
  m->current = nullptr;
  v->mesh = m;
  kel::stl_report(m, name);
}
