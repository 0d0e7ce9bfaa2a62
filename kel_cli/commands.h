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

// From a board image to contours: threshold, one distance transform, one contour set per pass.
struct trace_options {
  std::string input, output;
  float threshold = 0.5f;  // fraction of full scale; copper at or above it
  bool invert = false;     // copper darker than the board
  float tool = 0.4f;       // tool diameter, mm
  float offset = 0;        // first offset, mm, when given; otherwise half the tool diameter
  bool offset_given = false;
  int passes = 1;        // at most this many (0: "all"); the passes end once one leaves no contour
  float overlap = 0.5f;  // fraction of the tool diameter shared by neighbouring passes
  float error = 1;       // contour tolerance, pixels; one pixel keeps moves on the contour
  bool error_given = false;
  float tolerance = 0;  // contour tolerance, mm, when given: converted for the image's resolution
  bool tolerance_given = false;
  bool three_axes = false;      // three-axis path (z 0) instead of two
  float dpi = 0;                // pixels per inch when above 0: overrides a PNG's own, draws an SVG
  std::string order = "short";  // segments reordered for short travel ("short") or as traced ("stored")
  double depth = 0;             // a cut in levels down to this many mm when given (a cut-out)
  bool depth_given = false;
  double step = 0;  // mm per level when given; otherwise the whole depth at once
  bool step_given = false;
  bool drill = false;  // with --depth: a pecked plunge at the centre of each hole the tool cannot enter
  std::string holes;   // an image of the board's holes (black), of the input's size, when given
  int tabs = 0;        // with --depth: tabs on each board piece's outline, when given
  bool tabs_given = false;
  double tab_width = 3;  // mm along the outline
  bool tab_width_given = false;
  double tab_height = 0.5;  // mm of board left under each tab
  bool tab_height_given = false;
};

// What trace_image traced besides the path.
struct traced_job {
  int passes = 0;               // passes that traced a contour
  std::vector<uint32_t> group;  // with --depth: each segment's contour, for the travel order
  double shift[2] = {0, 0};     // mm the grid's origin moved for the raster's padding (--depth)
  std::vector<kel_hole> holes;  // the board's holes, on the path's grid
  kel_drilled drilled;          // with --drill: the drill segments and their order rules
};

// Refuses a trace option outside its range; call it before anything is read.
void check_trace(const trace_options &o);
// Reads the image and makes it two-valued: copper interior, the rest empty; notices a board
// that copper covers (--invert may be missing) and a pixel large against the tool.
void read_copper(kel_vars *v, const trace_options &o);
// Reads the image and returns a record whose path holds the traced contours on the image's grid;
// the options have passed check_trace.
// With --depth the raster is padded first, so that a contour around a board reaching the
// image's edge closes, and the path is the contours at their depth levels.
kel_vars trace_image(const trace_options &o, traced_job *job = nullptr);
int trace(const trace_options &o);
// With --drill, adds a drill segment at each hole of job the tool cannot enter to v's path (cut
// in direction, as the writers take it); the group grows to hold them.
void drill(kel_vars *v, traced_job *job, const trace_options &o, int direction);
// The report line on the holes the tool cannot enter (without its indent and newline), each
// centre placed in mm by at; empty when there are none.
std::string holes_line(const traced_job &job, const trace_options &o,
                       const std::function<void(const kel_hole &, double mm[2])> &at);
// Whether --order asks for a shortened travel; refuses a value other than short and stored.
bool short_order(const trace_options &o);
// Refuses --tabs, --tab-width and --tab-height out of range or without --depth.
void check_tabs(const trace_options &o);
// With --tabs: the tabs left in v's levels (their groups in group, updated) for the writers'
// direction; without, none.
kel_tabs cut_tabs(kel_vars *v, const trace_options &o, std::vector<uint32_t> *group, int direction);
// The report line of the tabs (without its indent and newline), each centre in mm at the machine
// coordinates of v's grid in units per mm (the true row placement).
std::string tabs_line(const kel_tabs &tabs, const kel_vars &v, double units);

// A part from a mesh (kel mill part.stl): the height map, the rough and the finish. --step and
// --tolerance are trace_options' own (step and tolerance, in mm); --origin is mill's.
struct part_options {
  float resolution = 20;  // pixels per mm of the height map
  std::string view = "z";
  float scale = 1;  // mm per mesh unit
  kel_part_settings job;
  std::string finish_shape = "ball", finish_direction = "x";
  bool finish_stepover_given = false;
  bool rough_only = false, finish_only = false;
  std::string surface;  // the finished surface as a 16-bit height map (PNG) when given
};

struct mill_options {
  trace_options trace;  // input and output are mill's own
  part_options part;    // for a mesh
  std::string machine = "imodela";
  float speed = 4;     // mm/s
  double zmin = -0.1;  // cut depth, mm (an image job); a .path keeps its own unless given
  bool zmin_given = false;
  float z_up = 1;  // travel height, mm, when given; otherwise the machine's
  bool z_up_given = false;
  std::string direction = "climb";
  double origin[2] = {0, 0};
  bool origin_given = false;
  bool force = false;
  std::string preview;  // a colour picture of the job (PNG) when given
};
int mill(const mill_options &o);
// A mesh file (.stl, in any case), which kel mill roughs and finishes as a part.
bool is_mesh_file(const std::string &name);
// kel mill of a mesh: its options on kel mill's command line, and the run.
void part_flags(CLI::App *mill, mill_options &o);
struct job_summary;
int run_part(const mill_options &o, job_summary *summary);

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

// What kel mill made of a job, for a report over several jobs (kel board).
struct job_summary {
  std::string output, machine;  // the file written; the machine's name
  bool gcode = false;
  double units = 0;  // RML units per mm (gcode_units for G-code)
  unsigned long segments = 0, points = 0;
  double cutting = 0, travel = 0;  // mm
  double seconds = 0;              // estimated time
  double speed = 0, rapid = 0;     // mm/s; rapid 0 when the machine file gives none
  int passes = 0;                  // passes that traced a contour (0 for a .path)
  std::vector<std::string> lines;  // the job's further report lines (holes, tabs), without indent
};
// A job's estimated time in seconds from its lengths in mm (cutting, travel, descents from the
// travel height, rises back to it): every move at the cutting speed, or, with a rapid speed in
// the machine file, travel and rises at it and descents at the plunge speed where that is slower.
double job_seconds(double cutting, double travel, double down, double up, const machine_profile &m, double speed);
// "600 s (10 min 00 s)", as the job reports give a time.
std::string duration(double seconds);
// "600 s (10 min 00 s) at 4.0 mm/s", with ", rapids at 25.0 mm/s" where the machine has a rapid speed.
std::string time_text(double seconds, double speed, double rapid);
// The writers' direction of --direction (1 climb, 0 conventional), after refusing a --speed that
// is not finite and above 0, or that the machine's RML header writes as 0.0; usage errors.
int cut_direction(const mill_options &o, const machine_profile &m);
// A limit of the machine that --force lets a job pass, with a notice ("kel: WHAT; writing anyway
// (--force)"); without it the job is refused with what followed by hint.
constexpr const char *forced = " (--force to write anyway)";
void machine_limit(bool force, bool ok, const std::string &what, const std::string &hint = forced);
// The limits a job meets before anything is read: the speed against the machine's fastest (and,
// for RML, which plunges at it, its fastest plunge) and the travel height above the surface.
void check_speeds(const mill_options &o, const machine_profile &m, double z_up);
// kel mill, filling summary (when not null) with the job's figures.
int run_mill(const mill_options &o, job_summary *summary);
// Writes v's path as kel mill writes every job: the machine's dialect, rows on the true placement.
void write_machine_file(kel_vars *v, const std::string &name, const machine_profile &m, double speed, int direction,
                        double z_up);

// kel board: the traces and the cut-out of one board, each as kel mill makes it, into one folder.
struct board_options {
  std::string folder;
  // The two jobs: the traces' options first, the cut-out's second, inputs given; board sets
  // their outputs and previews in the folder.
  mill_options jobs[2];
};
int board(board_options o);

struct preview_options {
  std::string input, output;
  bool oblique = false;
  std::string over;  // artwork (PNG or SVG) to draw the job over in colour, when given
};
int preview(const preview_options &o);
// Writes output, a colour picture of job's path (cut in direction) over the artwork image read as
// read_image reads it with dpi and invert, or over a blank raster at the path's grid when
// artwork is empty.
void job_preview(const kel_vars &job, const std::string &artwork, float dpi, bool invert, int direction,
                 const std::string &output);

struct plot_options {
  std::string input, output;
};
int plot(const plot_options &o);

struct states_options {
  trace_options trace;  // threshold, invert, and an offset when tool or offset is given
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

// The one way the commands read an image: a PNG of any type or an SVG drawing, told apart by
// the extension (.png; .svg, .svgz) or else by the first bytes, others refused. dpi above 0
// overrides a PNG's resolution and is an SVG's (1000 otherwise); transparency is the
// background: composited over black, or over white when the copper is dark (invert). Returns
// true for a drawing.
bool read_image(kel_vars *v, const std::string &name, float dpi, bool invert);
// The notices on the copper of a two-valued raster read from name: no copper, or copper over
// most of it, with a hint on --invert; a pixel large against the tool diameter (mm), with the
// resolution to export at (or to give as --dpi, for a drawing). A board's interior (board, a
// cut-out's image) covers most of its image by nature and gets no notice for it.
void copper_notices(const kel_vars *v, const std::string &name, bool invert, float tool, bool drawing,
                    bool board = false);

// Shared helpers.
bool is_path_file(const std::string &name);
// Exit statuses: 0 success, usage_status for a command line at fault (CLI11's errors and an
// option value outside its range), 255 (the toolkit's -1) for a refused input or job.
constexpr int usage_status = 2;
[[noreturn]] void refuse(const std::string &line);  // "kel: oops -- line", exit status 255
[[noreturn]] void usage(const std::string &line);   // "kel: oops -- line", exit status usage_status
// A number as the refusals show it ("%g": 0.04, nan, 1e+30).
std::string shown(double value);
// Refuses with "OPTION must be RANGE, not VALUE" unless ok, as a usage error.
void require(bool ok, const char *option, const char *range, const std::string &value);
// Refuses, before anything is read, an output that is one of the inputs (the same file by
// device and inode): "can't write OUTPUT: it is the input file".
void distinct(const std::string &output, std::initializer_list<std::string> inputs);
// Refuses grid counts, worked out before they wrap, that a .path file cannot hold:
// "WHAT a grid of more positions than a .path file holds (...)".
void check_path_counts(double nx, double ny, double nz, const std::string &what);

}  // namespace cli

#endif
