// The kel command's subcommands: one options record and one run function each. main.cpp
// fills the records from the command line; every run works through the toolkit's operations.
#ifndef KEL_CLI_COMMANDS_H
#define KEL_CLI_COMMANDS_H

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace CLI {
class App;
}

namespace cli {

// kel trace: a board image to contours (.path). The settings are the isolation job's; order is
// --order as given (short or stored).
struct trace_options {
  kel_isolate_settings job;
  std::string output;
  std::string order = "short";
  std::string tool;  // --tool as given (find_tool), when given
};
int trace(trace_options o);
// Whether --order asks for a shortened travel; refuses a value other than short and stored.
bool short_order(const std::string &order);

// kel mill: an image, a .path or a mesh to the machine's file. The texts of the options that
// name a choice are read into job by mill_settings.
struct mill_options {
  kel_mill_settings job;
  std::string order = "short";
  std::string machine = "imodela";
  std::string direction = "climb";
  std::string view = "z";
  std::string finish_shape = "ball", finish_direction = "x";
  bool rough_only = false, finish_only = false;
  std::string tool;          // --tool as given (find_tool), when given
  std::string fine_tool;     // --fine-tool as given (find_tool), when given
  bool speed_given = false;  // --speed given (on the command line, in --config or a preset)
};
// The job's settings of o: the machine found, the choices read, the settings checked; a fault is
// a usage error naming the option.
kel_mill_settings mill_settings(const mill_options &o);
int mill(const mill_options &o);
// kel mill of a mesh: its options on kel mill's command line.
void part_flags(CLI::App *mill, mill_options &o);

// A machine as its file describes it.
using machine_profile = kel_machine;
constexpr double gcode_units = kel_gcode_units;
// The names found, as the usage errors list them: "a, b or c" ("none is installed" for none).
std::string name_list(const std::map<std::string, std::string> &found);
// NAME from the machine folders (kel_find_machine), or a FILE (a name with a slash or ending in
// .toml); a file at fault is refused naming it, the line and the column, an unknown name as a
// usage error naming the machines found.
machine_profile find_machine(const std::string &name);
machine_profile read_machine(const std::string &file);
// kel machines: one line for each machine found, with its dialect and work area.
int machines();

// --tool as given: a number (all of it) is a flat tool's diameter, put in diameter, and gives
// none; any other text a tool file found by kel_find_tool. An unknown name is a usage error
// naming the tools found.
std::optional<kel_tool> find_tool(const std::string &given, float *diameter);
// kel tools: one line for each tool file found: key, kind, diameter, a V-bit's angle and tip,
// and its name.
int tools();

// Setting files of the form --config reads, one [COMMAND] section each, for the jobs everyone
// does (traces, cutout), in TOML. The folders --preset NAME looks in:
// kel_data_folders("KEL_PRESETS", "presets").
std::vector<std::string> preset_folders();
// The file of a preset: NAME from the folders, or a FILE (a name with a slash or ending in
// .toml), read strictly before CLI11 reads it as a --config file of commands (the sections it
// may hold are the commands' names, their keys the commands' configurable options). An unknown
// name, a file that cannot be read, and a file at fault ("FILE:LINE:COLUMN: what": a TOML syntax
// error, a section no command has, a key its command does not take, a nested or inline table,
// a value that --config would read otherwise) are usage errors.
std::string find_preset(const std::string &name, const CLI::App &commands);
// kel presets: one line for each preset found, with the first line of its description.
int presets();

// kel board: the traces and the cut-out of one board, each as kel mill makes it, into one folder.
struct board_options {
  std::vector<std::string> files;  // TRACES INTERIOR FOLDER, DESIGN FOLDER, or FOLDER
  std::string folder;
  kel_design design;         // --copper, --outline and --drill FILE
  kel_drill_settings drill;  // --drills, --drill-tolerance
  std::optional<double> mill_tool;
  kel_board_settings sides;  // --two-sided, --bottom, --flip, --flip-axis, --pins, --pin-diameter, --pin-depth
  // The two jobs: the traces' options first, the cut-out's second, inputs given; the job sets
  // their outputs and previews in the folder.
  mill_options jobs[2];
};
int board(const board_options &o);

// kel drill: drill files to one machine file per tool. files: the drill files, then the output.
struct drill_options {
  kel_drill_settings job;
  std::vector<std::string> files;
  std::string machine = "imodela";
  std::string direction = "climb";
  std::string order = "short";
};
int drill(const drill_options &o);

struct preview_options {
  std::string input, output;
  bool oblique = false;
  std::string over;  // artwork (PNG or SVG) to draw the job over in colour, when given
};
int preview(const preview_options &o);

struct plot_options {
  std::string input, output;
};
int plot(const plot_options &o);

struct states_options {
  kel_isolate_settings trace;  // input, threshold, invert, dpi, and an offset when tool or offset is given
  std::string output;
  bool grow = false;
};
int states(const states_options &o);

struct heightmap_options {
  std::string input, output;
  float scale = 1;        // mesh units to mm
  float resolution = 10;  // pixels per mm
  std::string view = "z";
};
int heightmap(const heightmap_options &o);

struct halftone_options {
  std::string input, output;
  float min_radius = 1;  // pixels
  int points = 16;
  float size = 1;        // spot diameter, mm
  float spacing = 1;     // pitch as a multiple of the spot size
  float stagger = 0.5f;  // row shift as a fraction of the pitch
  bool invert = false;
  float dpi = 0;  // as trace_options::dpi
};
int halftone(const halftone_options &o);

struct join_options {
  std::string first, second, output;
  float offset[2] = {0, 0};  // mm, the first path moved by x and -y
};
int join(const join_options &o);
int cat(const join_options &o);

struct array_options {
  std::string input, output;
  int copies[2] = {1, 1};
  float gap[2] = {0, 0};  // mm
};
int array(const array_options &o);

// Exit statuses: 0 success, usage_status for a command line at fault (CLI11's errors and an
// option value outside its range), 255 (the toolkit's -1) for a refused input or job.
constexpr int usage_status = 2;
[[noreturn]] void refuse(const std::string &line);  // "kel: oops -- line", exit status 255
[[noreturn]] void usage(const std::string &line);   // "kel: oops -- line", exit status usage_status
// A number as the refusals show it ("%g": 0.04, nan, 1e+30).
std::string shown(double value);
// Refuses with "OPTION must be RANGE, not VALUE" unless ok, as a usage error.
void require(bool ok, const char *option, const char *range, const std::string &value);
// A job's setting fault as a usage error, each setting named by its option ("tab_width" is
// --tab-width, "three_axes" --3d).
[[noreturn]] void usage(const kel_setting_fault &fault);
// Refuses, before anything is read, an output that is one of the inputs (the same file by
// device and inode): "can't write OUTPUT: it is the input file".
void distinct(const std::string &output, std::initializer_list<std::string> inputs);
}  // namespace cli

#endif
