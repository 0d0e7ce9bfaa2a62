// Runs a fuzz target on saved inputs without libFuzzer: every file named on the command line,
// and every file inside a named folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads each input whole into memory and passes it to the linked target, one after another in this
// process, so a crash in the target ends the replay at that input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run(const std::string &name) {
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "replay: can't open %s\n", name.c_str());
    return 1;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  // An empty file still reaches the target, with size 0 and a pointer that may be null.
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int failures = 0, inputs = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      DIR *d = opendir(argv[i]);
      if (!d) return 1;
      std::vector<std::string> names;
      // Skipping names with a leading dot drops "." and "..", and hidden files too.
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
      closedir(d);
      for (const std::string &name : names) failures += run(name), ++inputs;
    } else {
      failures += run(argv[i]), ++inputs;
    }
  }
  fprintf(stderr, "replay: %d inputs\n", inputs);
  // An empty folder fails as well: 0 failures with 0 inputs exits 1.
  return failures || inputs == 0 ? 1 : 0;
}
