// How the kel command talks: reports on standard output, refusals, notices and the progress
// line on standard error, --quiet and --verbose.
#ifndef KEL_CLI_TALK_H
#define KEL_CLI_TALK_H

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace cli {

// Before the command line is read: the toolkit's reports to stdout, its notices and fatal lines
// to stderr, and its progress as one line redrawn in place when stderr is a terminal (none
// otherwise).
void talk_plainly();
// --quiet: the reports and the progress line are dropped; notices and refusals stay.
void be_quiet();
// --verbose: stage() prints its lines.
void be_verbose();

// A report line (printf) where the toolkit's reports go, and a notice where its notices go.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs f with the toolkit's fatal lines thrown and not printed; returns the line f was refused
// with, without its "kel: oops -- ", or "" when it was not. Fatal lines end the process again
// after it.
std::string refusal(const std::function<void()> &f);

// With --verbose, "kel: TEXT (0.41 s)" on stderr, the time since the stage before ended (or
// since the command started).
void stage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool verbose();

// A stream that drops what is written to it.
FILE *nowhere();

// With --verbose, "kel: VERB NAME, N segments, M points (0.41 s)" for the path of v.
void path_stage(const char *verb, const std::string &name, const kel_vars &v);
// Segments that hold points, and points, of a path (0 and 0 for none).
void count(const kel_path_type *path, unsigned long *segments, unsigned long *points);

// kel machines and kel tools: each of kind's files in folders read by read and shown by show, a
// file that fails skipped with its fault, a notice when there is none (its folders named by where),
// the folders looked in when verbose.
template <class T, class Read, class Show>
int list_data_files(const std::vector<std::string> &folders, const char *kind, const char *where, Read read,
                    Show show) {
  const std::map<std::string, std::string> found = kel_data_files(folders, ".toml", kind);
  if (found.empty()) notice("kel: no %s files in %s\n", kind, where);
  for (const auto &file : found) {
    T item;
    const std::string fault = refusal([&] { item = read(file.second.c_str()); });
    if (!fault.empty()) {
      notice("kel: skipped %s\n", fault.c_str());
      continue;
    }
    show(item);
  }
  if (verbose())
    for (const std::string &folder : folders) stage("looked in %s", folder.c_str());
  return 0;
}

}  // namespace cli

#endif
