/*
 * Helpers that let tests watch a program from outside: they capture what it prints, run child
 * processes, keep scratch files, and turn paths and RML text into plain values to compare.
 * In-process capture points descriptor 1 at an unlinked temporary file, while children write to a
 * pipe or a descriptor the caller gives. Both end in read_all, which drains a descriptor and
 * closes it. Stdout and the kel_fatal_throw switch are state of the whole process, so the helpers
 * that change them put them back before they report a result.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kel/kel.h"

namespace testing_support {

namespace {

// Sends stdout to a scratch file until done() hands back what was printed.
struct redirect {
  int fd, saved;
  redirect() {
    // Text still buffered from before would otherwise be flushed into the scratch file and counted
    // as captured.
    fflush(stdout);
    char name[] = "/tmp/kel-capture-XXXXXX";
    fd = mkstemp(name);
    // The open descriptor keeps the file alive, so nothing is left in /tmp even if the test dies.
    unlink(name);
    saved = dup(1);
    dup2(fd, 1);
  }
  std::string done() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The printing moved the offset that fd shares with descriptor 1, so reading has to start
    // again from zero.
    lseek(fd, 0, SEEK_SET);
    return read_all(fd);
  }
};

}  // namespace

std::string capture(const std::function<void()> &f) {
  redirect r;
  try {
    f();
  } catch (...) {
    // Puts stdout back and drops the captured text before the exception travels on.
    r.done();
    throw;
  }
  return r.done();
}

std::string fails(const std::function<void()> &f) {
  kel_fatal_throw(true);
  bool refused = false;
  redirect r;
  try {
    f();
  } catch (const kel_error &) {
    refused = true;
  }
  // Stdout is restored before the expectation below, so a failure message reaches the real output
  // and not the scratch file.
  std::string out = r.done();
  kel_fatal_throw(false);
  EXPECT_TRUE(refused) << "expected a fatal line, got:\n" << out;
  return out;
}

result run(const std::vector<std::string> &argv) {
  fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Leaves without running exit handlers, so a child whose exec failed can't delete the scratch
    // tree its parent still uses.
    _exit(127);
  }
  // While the parent holds a write end the pipe never reports end of file, and read_all would wait
  // forever.
  close(pipe_fds[1]);
  // Reading comes before waitpid, because a child that fills the pipe blocks until someone empties
  // it.
  std::string out = read_all(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return {WEXITSTATUS(status), out};
  // A death by signal becomes a negative status: signal 11 gives -11, while a failed exec gives
  // 127.
  return {-WTERMSIG(status), out};
}

// With out_fd negative, stdout comes back in out through a pipe. Otherwise the child writes
// straight to out_fd, out stays empty, and the caller still owns that descriptor.
split run_split(const std::vector<std::string> &argv, int out_fd) {
  // Standard error goes to an unlinked scratch file, so neither stream can block the other.
  std::string err_name = std::filesystem::temp_directory_path().string() + "/kel-stderr-XXXXXX";
  int err_fd = mkstemp(&err_name[0]);
  if (err_fd < 0) return {-1, "", ""};
  unlink(err_name.c_str());
  int fds[2] = {-1, -1};
  if (out_fd < 0 && pipe(fds) != 0) {
    close(err_fd);
    return {-1, "", ""};
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd < 0 ? fds[1] : out_fd, 1);
    dup2(err_fd, 2);
    if (out_fd < 0) {
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  split r{0, "", ""};
  if (out_fd < 0) {
    close(fds[1]);
    r.out = read_all(fds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  lseek(err_fd, 0, SEEK_SET);
  r.err = read_all(err_fd);
  return r;
}

#ifdef KEL_EXE
split run_kel(std::vector<std::string> args, int out_fd) {
  args.insert(args.begin(), KEL_EXE);
  return run_split(args, out_fd);
}
#endif

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

kel_vars read_path(const std::string &name) {
  kel_vars v = init_vars();
  kel_fatal_throw(true);
  try {
    capture([&] { kel_read_path(&v, name.c_str()); });
  } catch (const kel_error &e) {
    // capture has already restored stdout when the error arrives here. The caller still gets v, as
    // far as it was filled.
    ADD_FAILURE() << "kel_read_path refuses " << name << ": " << e.what();
  }
  kel_fatal_throw(false);
  return v;
}

kel_vars grid(uint32_t nx, uint32_t ny, uint32_t nz, double dx, double dy, double dz, double xmin, double ymin,
              double zmin) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = nz;
  v.dx = dx;
  v.dy = dy;
  v.dz = dz;
  v.xmin = xmin;
  v.ymin = ymin;
  v.zmin = zmin;
  return v;
}

// Takes over fd and closes it. A read error ends the loop just as end of file does, returning what
// came before it.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &name, const std::string &bytes) {
  std::ofstream out(name, std::ios::binary);
  out << bytes;
}

bool exists(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// Names come in the order readdir gives them, unsorted; a directory that can't be opened yields an
// empty list.
std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

path_values values_of(const kel_vars &v) {
  path_values out;
  if (!v.path) return out;
  for (kel_segment_type *s = v.path->first; s; s = s->next) {
    out.emplace_back();
    for (kel_point_type *p = s->first; p; p = p->next) {
      out.back().emplace_back();
      for (kel_axis_type *a = p->first; a; a = a->next) out.back().back().push_back(a->value);
    }
  }
  return out;
}

void build_path(kel_vars *v, int dof, const path_values &segments) {
  kel_path_start(v, dof);
  for (const auto &s : segments) {
    kel_path_segment(v);
    for (const auto &point : s) {
      kel_path_point(v);
      for (int a : point) kel_path_axis(v, a);
    }
  }
}

// The second field of statm is the resident set in pages, hence the page size factor. The result
// is 0 when it can't be read.
size_t resident() {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%lu %lu", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * size_t(sysconf(_SC_PAGESIZE));
}

namespace {
struct scratch_root {
  std::string dir;
  scratch_root() {
    char name[] = "/tmp/kel-test-XXXXXX";
    if (mkdtemp(name)) dir = name;
  }
  ~scratch_root() {
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
};
}  // namespace

// The root is made on the first call and removed when the process exits normally. Each call gets a
// new numbered directory below it, so equal file names from two calls don't collide.
std::string scratch() {
  static scratch_root root;
  static int counter = 0;
  std::string dir = root.dir + "/" + std::to_string(++counter);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Each stretch from PU to its newline is one cut, and stretches without a Z triple are dropped:
// "PU0,0;Z1,2,-3;Z4,5,-6;\n" gives one cut of two points.
path_values rml_cuts(const std::string &text) {
  path_values cuts;
  static const std::regex line("PU[^\n]*\n"), z("Z(-?\\d+),(-?\\d+),(-?\\d+);");
  for (std::sregex_iterator l(text.begin(), text.end(), line), end; l != end; ++l) {
    const std::string s = l->str();
    path_values::value_type c;
    for (std::sregex_iterator m(s.begin(), s.end(), z); m != end; ++m)
      c.push_back({std::stoi((*m)[1]), std::stoi((*m)[2]), std::stoi((*m)[3])});
    if (!c.empty()) cuts.push_back(c);
  }
  return cuts;
}

// The row pointers point into samples, which must stay unchanged until the writer returns. A dpi
// of 1000 selects the finer pitch, any other value the 500 dpi one.
void write_grey_png(const std::string &name, std::vector<std::vector<uint32_t>> &samples, int dpi) {
  std::vector<uint32_t *> rows;
  for (std::vector<uint32_t> &row : samples) rows.push_back(row.data());
  kel_vars v = init_vars();
  v.ny = uint32_t(samples.size());
  v.nx = samples.empty() ? 0 : uint32_t(samples[0].size());
  // Half a pixel per metre more than the whole number, so that the writer's truncation keeps it.
  const double per_metre = dpi == 1000 ? 39370.5 : 19685.5;
  v.dx = 1000.0 * v.nx / per_metre;
  v.dy = 1000.0 * v.ny / per_metre;
  v.bit_depth = 8;
  v.array = rows.data();
  capture([&] { kel_write_png_K(&v, name.c_str()); });
}

std::vector<rml_contour> rml_contours(const std::string &rml) {
  std::vector<rml_contour> out;
  std::vector<std::vector<double>> points;
  auto close = [&] {
    if (points.empty()) return;
    rml_contour c;
    for (int k = 0; k < 2; ++k) {
      auto [low, high] =
          std::minmax_element(points.begin(), points.end(), [k](const auto &a, const auto &b) { return a[k] < b[k]; });
      // Centre and size are those of the bounding box: points spanning 0 to 4 in x give centre 2
      // and size 4.
      c.centre[k] = ((*low)[k] + (*high)[k]) / 2;
      c.size[k] = (*high)[k] - (*low)[k];
    }
    out.push_back(c);
    points.clear();
  };
  std::istringstream commands(rml);
  for (std::string command; std::getline(commands, command, ';');) {
    if (!command.empty() && command[0] == '\n') command.erase(0, 1);
    int x, y;
    if (command.rfind("PU", 0) == 0) close();
    // Coordinates are divided by 100, so PD400,200 becomes (4, 2). A third Z value is ignored, and
    // the position in a PU command is not a point.
    if (sscanf(command.c_str(), "PD%d,%d", &x, &y) == 2 || sscanf(command.c_str(), "Z%d,%d", &x, &y) == 2)
      points.push_back({x / 100.0, y / 100.0});
  }
  // The last contour may have no PU after it to close it.
  close();
  return out;
}

// Returns the first executable rs274 along PATH, or an empty string when there is none.
std::string interpreter() {
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/rs274").c_str(), X_OK) == 0) return dir + "/rs274";
  return "";
}

}  // namespace testing_support
