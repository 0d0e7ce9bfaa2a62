// The output helper: where the new contents land, what the replaced file keeps, what it refuses
// and what a run cut short leaves behind.
#include "kel/support/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process.h"

using namespace testing_support;

namespace {

// Writes bytes through the helper; a refusal throws, so that it fails the test and not the run.
void write_through(const std::string &name, const std::string &bytes) {
  struct throwing {
    throwing() { kel_fatal_throw(true); }
    ~throwing() { kel_fatal_throw(false); }
  } scope;
  kel::output out(name.c_str());
  out.write(bytes.data(), bytes.size());
  out.close();
}

// Names a temporary file would have: every one the helper makes begins with a dot.
std::vector<std::string> hidden(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : list_dir(dir))
    if (name[0] == '.') names.push_back(name);
  return names;
}

std::string link_text(const std::string &name) {
  char text[4096];
  ssize_t n = readlink(name.c_str(), text, sizeof text);
  return n < 0 ? "(not a link)" : std::string(text, size_t(n));
}

struct link_case {
  const char *name;
  const char *link;  // what a/out points to; @ stands for the scratch folder
  const char *hop;   // when set, b/hop is a second link with this text
  const char *ends;  // the file the links end at, from the scratch folder
  bool exists;       // whether that file is there before the write
};

void PrintTo(const link_case &c, std::ostream *os) { *os << c.name; }

class LinkedTarget : public ::testing::TestWithParam<link_case> {};

TEST_P(LinkedTarget, LinksStayAndTheirEndGetsTheContents) {
  const link_case &c = GetParam();
  std::string dir = scratch();
  mkdir((dir + "/a").c_str(), 0755);
  mkdir((dir + "/b").c_str(), 0755);
  auto at = [&](std::string s) {
    size_t p = s.find('@');
    return p == std::string::npos ? s : s.replace(p, 1, dir);
  };
  if (c.exists) write_file(dir + "/" + c.ends, "older contents\n");
  ASSERT_EQ(symlink(at(c.link).c_str(), (dir + "/a/out").c_str()), 0);
  if (c.hop) {
    ASSERT_EQ(symlink(c.hop, (dir + "/b/hop").c_str()), 0);
  }

  write_through(dir + "/a/out", "new\n");
  EXPECT_EQ(link_text(dir + "/a/out"), at(c.link));
  if (c.hop) {
    EXPECT_EQ(link_text(dir + "/b/hop"), c.hop);
  }
  EXPECT_EQ(read_file(dir + "/" + c.ends), "new\n");
  EXPECT_TRUE(hidden(dir + "/a").empty() && hidden(dir + "/b").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedTarget,
                         ::testing::Values(link_case{"same_folder", "file", nullptr, "a/file", true},
                                           link_case{"other_folder", "../b/file", nullptr, "b/file", true},
                                           link_case{"two_links", "@/b/hop", "file", "b/file", true},
                                           link_case{"dangling", "../b/file", nullptr, "b/file", false}),
                         [](const ::testing::TestParamInfo<link_case> &info) { return std::string(info.param.name); });

TEST(Output, ReplacedFileKeepsItsModeAndOwner) {
  std::string dir = scratch(), name = dir + "/out";
  write_file(name, "older\n");
  chmod(name.c_str(), 0751);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
  }
  write_through(name, "new\n");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(read_file(name), "new\n");
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Only root can give a file away; others keep their own files, which this covers already.
  if (root) {
    EXPECT_TRUE(st.st_uid == 65534 && st.st_gid == 65534) << st.st_uid << ":" << st.st_gid;
  }

  // A new file takes the usual mode under the umask.
  mode_t saved = umask(027);
  write_through(dir + "/fresh", "new\n");
  umask(saved);
  ASSERT_EQ(stat((dir + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// As a user who may not write it (root may write anything, so the child drops to nobody), a
// read-only target is refused as a plain open would refuse it, and stays as it was.
TEST(Output, RefusesATargetItMayNotWrite) {
  std::string dir = scratch();
  // The scratch folders belong to this process's user; nobody must reach and write this one.
  chmod(dir.substr(0, dir.rfind('/')).c_str(), 0711);
  chmod(dir.c_str(), 0777);
  std::string locked = dir + "/locked", fresh = dir + "/fresh";
  write_file(locked, "keep\n");
  chmod(locked.c_str(), 0444);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    try {
      write_through(fresh, "a new file is fine\n");
      kel_fatal_throw(true);  // an exit would run this program's cleanup in the child
      kel::output out(locked.c_str(), "x: ");
      out.write("lost\n", 5);
      out.close();
      fflush(stdout);
      _exit(1);
    } catch (const kel_error &) {
      fflush(stdout);
      _exit(0);
    }
  }
  close(fds[1]);
  std::string said = read_all(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(said, "x: can't open " + locked + "\n");
  EXPECT_EQ(read_file(locked), "keep\n");
  EXPECT_EQ(read_file(fresh), "a new file is fine\n");
  EXPECT_TRUE(hidden(dir).empty());
}

// A run killed while writing removes its temporary file and dies of the signal; the older
// file stays.
TEST(Output, SignalRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::string dir = scratch(), name = dir + "/out";
    write_file(name, "older\n");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      kel_fatal_throw(true);  // an exit would run this program's cleanup in the child
      try {
        kel::output out(name.c_str());
        out.write("partial", 7);
        fflush(out.file());
        raise(sig);
      } catch (const kel_error &) {
      }
      _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out"}) << "signal " << sig;
    EXPECT_EQ(read_file(name), "older\n");
  }
}

// A pipe, reached directly or through a link, is written in place: no temporary file, no
// rename, and the link and the pipe stay.
TEST(Output, PipeIsWrittenDirectly) {
  std::string dir = scratch(), fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir + "/link").c_str()), 0);
  for (const std::string &name : {fifo, dir + "/link"}) {
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    write_through(name, "through the pipe\n");
    char buf[64];
    ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "through the pipe\n") << name;
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(link_text(dir + "/link"), "fifo");
  EXPECT_TRUE(hidden(dir).empty());
}

// /proc/self/fd/N names the file open on N: the file is replaced and the link stays; when that
// file has been removed, there is no name to replace, and the open file is written.
TEST(Output, DescriptorLinks) {
  std::string dir = scratch(), file = dir + "/file", link = dir + "/link";
  write_file(file, "older\n");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(symlink(proc.c_str(), link.c_str()), 0);
  write_through(link, "new\n");
  EXPECT_EQ(link_text(link), proc);
  EXPECT_EQ(read_file(file), "new\n");
  close(fd);

  fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unlink(file.c_str());
  write_through(proc, "into the open file\n");
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "into the open file\n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"link"});
}

TEST(Output, SameFile) {
  std::string dir = scratch(), a = dir + "/a.path";
  write_file(a, "2\n");
  write_file(dir + "/copy.path", "2\n");
  ASSERT_EQ(symlink("a.path", (dir + "/link").c_str()), 0);
  ASSERT_EQ(link(a.c_str(), (dir + "/hard").c_str()), 0);
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},
      {dir + "/./a.path", true},
      {dir + "/link", true},
      {dir + "/hard", true},
      {dir + "/copy.path", false},  // the same bytes, another file
      {dir + "/missing", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kel::same_file(a.c_str(), c.other.c_str()), c.same) << c.other;
    EXPECT_EQ(kel::same_file(c.other.c_str(), a.c_str()), c.same) << c.other;
  }
  EXPECT_FALSE(kel::same_file((dir + "/missing").c_str(), (dir + "/missing").c_str()));

  int fd = open(a.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(kel::same_file(fd, (dir + "/link").c_str()));
  EXPECT_FALSE(kel::same_file(fd, (dir + "/copy.path").c_str()));
  close(fd);
  EXPECT_FALSE(kel::same_file(fd, a.c_str()));  // no longer open
}

// Outputs that may not exist yet are one file by their resolved names: "." and "..", a link
// in the path, a link to a file not made yet; "-" is only itself.
TEST(Output, SameOutput) {
  std::string dir = scratch();
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (dir + "/via").c_str()), 0);
  ASSERT_EQ(symlink("n.rml", (dir + "/dangling").c_str()), 0);
  write_file(dir + "/made.png", "x");
  ASSERT_EQ(link((dir + "/made.png").c_str(), (dir + "/hard.png").c_str()), 0);
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"-", "-", true},
      {"-", dir + "/-", false},
      {dir + "/n.rml", dir + "/n.rml", true},
      {dir + "/n.rml", dir + "/sub/../n.rml", true},
      {dir + "/n.rml", dir + "/./n.rml", true},
      {dir + "/sub/n.rml", dir + "/via/n.rml", true},
      {dir + "/n.rml", dir + "/dangling", true},
      {dir + "/made.png", dir + "/hard.png", true},
      {dir + "/n.rml", dir + "/n.png", false},
      {dir + "/n.rml", dir + "/sub/n.rml", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kel::same_output(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(kel::same_output(c.b, c.a), c.same) << c.b << " " << c.a;
  }
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "hard.png", "made.png", "sub", "via"}));  // nothing made
}

// A temporary file holds its process's id; the next write to the target removes those of
// processes that are gone, and leaves those of live ones and every other file.
TEST(Output, StaleTemporariesOfDeadRunsAreRemoved) {
  std::string dir = scratch(), name = dir + "/out.rml";
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  pid_t live = fork();
  if (live == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(live, 0);
  const std::string stale = ".out.rml." + std::to_string(dead) + ".a1B2c3";
  const std::vector<std::string> kept = {
      ".out.rml." + std::to_string(live) + ".a1B2c3",    // its run is still writing
      ".other.rml." + std::to_string(dead) + ".a1B2c3",  // another target's
      ".out.rml.a1B2c3",                                 // no process id in it
      ".out.rml.12x4.a1B2c3",
  };
  write_file(dir + "/" + stale, "partial");
  for (const std::string &k : kept) write_file(dir + "/" + k, "partial");
  write_through(name, "new\n");
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  std::vector<std::string> want = kept;
  want.push_back("out.rml");
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = list_dir(dir);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file(name), "new\n");
}

// A full device: kel's line says why, the converter's keeps its text; nothing is left.
TEST(Output, FullDeviceSaysWhy) {
  const std::string device = scratch() + "/device";
  ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
  if (mount("tmpfs", device.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "can't mount a file system";
  struct unmount {
    std::string at;
    ~unmount() { umount(at.c_str()); }
  } unmounted{device};
  const std::string name = device + "/board.rml", bytes(256 * 1024, 'x');
  const struct {
    const char *prefix, *line;
  } cases[] = {
      {KEL_OOPS, "kel: oops -- can't write @: No space left on device\n"},
      {"tolvar: ", "tolvar: can't write @\n"},
  };
  for (const auto &c : cases) {
    std::string want = c.line;
    want.replace(want.find('@'), 1, name);
    EXPECT_EQ(fails([&] {
                kel::output out(name.c_str(), c.prefix);
                out.write(bytes.data(), bytes.size());
                out.close();
              }),
              want);
    EXPECT_TRUE(list_dir(device).empty());
  }
}

}  // namespace
