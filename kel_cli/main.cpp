// kel: board images and meshes to toolpaths and machine files, with previews.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace {

// "X,Y" into two numbers.
template <class T>
CLI::Option *pair(CLI::App *app, const std::string &name, T (&target)[2], const std::string &help) {
  // The callback keeps a reference to target, so the array must outlive the parse; the callers
  // pass members of static records. The delimiter splits "3,4" into two values and expected(2)
  // makes CLI11 refuse another count, which is why both indexes can be read unchecked. Without the
  // option, target keeps the record's default.
  return app
      ->add_option_function<std::vector<T>>(
          name,
          [&target](const std::vector<T> &values) {
            target[0] = values[0];
            target[1] = values[1];
          },
          help)
      ->delimiter(',')
      ->expected(2)
      ->type_name("X,Y");
}

// --dpi of the commands that read an image, refused unless a finite resolution above 0.
void dpi_flag(CLI::App *app, float &dpi) {
  // The range is tested in the callback, so it applies only to a value that is given: a record
  // left at its default, such as the 0 of halftone_options, is not refused. require ends the
  // process on a bad value, so dpi is assigned only after the test has passed.
  app->add_option_function<float>(
         "--dpi",
         [&dpi](float d) {
           cli::require(std::isfinite(d) && d > 0, "--dpi", "a finite resolution above 0 pixels per inch",
                        cli::shown(d));
           dpi = d;
         },
         "pixels per inch: overrides a PNG's own; an SVG is drawn at it (default: the PNG's, else 1000)")
      ->type_name("N");
}

// An option that sets an optional setting.
template <class T>
CLI::Option *optional(CLI::App *app, const std::string &name, std::optional<T> &target, const std::string &help) {
  // The setting stays empty until the option is given, so a job can tell "not given" from a value
  // that equals the default. A default_str added to such an option is help text alone: --error
  // shows 1, yet t.error stays empty when the option is absent.
  return app->add_option_function<T>(
      name, [&target](const T &value) { target = value; }, help);
}

// "X,Y" into an optional pair.
CLI::Option *optional_pair(CLI::App *app, const std::string &name, std::optional<std::array<double, 2>> &target,
                           const std::string &help) {
  // Both numbers are stored together, so the setting is either empty or a whole pair. As with
  // pair, expected(2) is what guarantees that values[1] exists.
  return app
      ->add_option_function<std::vector<double>>(
          name,
          [&target](const std::vector<double> &values) {
            target = std::array<double, 2>{values[0], values[1]};
          },
          help)
      ->delimiter(',')
      ->expected(2)
      ->type_name("X,Y");
}

// Used for kel trace, for kel mill through mill_flags, and for both commands of board_job's
// private parser, so an option added here appears in all of them and in the sections a preset may
// hold. CLI11 keeps references to t, order and tool, which must live until the parse is over.
void trace_flags(CLI::App *app, kel_isolate_settings &t, std::string &order, std::string &tool) {
  dpi_flag(app, t.dpi);
  app->add_option("--threshold", t.threshold, "copper at or above this fraction of full scale, 0 to 1")
      ->capture_default_str();
  app->add_flag("--invert", t.invert, "copper is dark on a light board, or the transparent part of an image");
  // Kept as text because it may be a name, a file or a number; find_tool sorts that out after the
  // parse. The 0.4 is shown in the help and does not fill tool, which stays empty when the option
  // is not given.
  app->add_option("--tool", tool,
                  "a tool by name (kel tools lists them), a tool file (a name with a / or ending in .toml), or a "
                  "flat tool's diameter, mm above 0")
      ->default_str("0.4")
      ->type_name("NAME|FILE|MM");
  optional(app, "--offset", t.offset,
           "first contour's distance from the copper, mm, 0 or more (default: half the tool and half a pixel)");
  // The transformer rewrites "all" to 0 before the number is read. It passes on any text that is
  // not in its map, so --passes 3 still reads as 3, while another word fails the conversion to a
  // whole number.
  app->add_option("--passes", t.passes,
                  "number of contours around the copper, 1 or more, or all (0): the passes stop early once no "
                  "contour is left")
      ->transform(CLI::Transformer(std::map<std::string, int>{{"all", 0}}))
      ->capture_default_str();
  app->add_option("--overlap", t.overlap, "fraction of the tool shared by neighbouring passes, at least 0, below 1")
      ->capture_default_str();
  optional(app, "--error", t.error, "contour tolerance, pixels, 0 or more (or give --tolerance)")->default_str("1");
  optional(app, "--tolerance", t.tolerance,
           "contour tolerance, mm, 0 or more, converted for the image's resolution (default: one pixel)");
  app->add_flag("--3d", t.three_axes, "write a three-axis path instead of a two-axis one");
  optional(app, "--depth", t.depth,
           "cut the contours down to this depth, mm above 0, in levels of --step (a three-axis job)");
  optional(app, "--step", t.step, "depth of each level of --depth, mm above 0 (default: the whole depth at once)");
  app->add_flag("--drill", t.drill, "with --depth: drill each hole narrower than the tool, in pecks of --step");
  app->add_option("--holes", t.holes, "image of the board's holes (black), of the input's size, read as the input")
      ->type_name("IMAGE");
  optional(app, "--tabs", t.tabs,
           "with --depth: leave this many tabs (1 or more) on each board piece's outline, holding it; for a mesh, "
           "0 to 64 bridges from the part's outline");
  optional(app, "--tab-width", t.tab_width, "width of each tab along the outline, mm above 0 (default 3)");
  optional(app, "--tab-height", t.tab_height, "board left under each tab, mm above 0 and below --depth (default 0.5)");
  optional(app, "--min-feature", t.min_feature,
           "drop copper regions and holes smaller than a disc of this diameter, mm, 0 or more (default: a tenth of "
           "the tool)");
  app->add_option("--order", order, "cut order: short (reordered for less travel) or stored (as traced or read)")
      ->capture_default_str();
  app->add_option("--contours", t.contours,
                  "contours: pixel (the pixel tracer's) or smooth (sub-pixel, never nearer the copper than the offset)")
      ->capture_default_str();
}

// The options of kel mill, kel board's jobs' too.
void mill_flags(CLI::App *m, cli::mill_options &o) {
  // s is a reference into o, so the options bound through s and those bound through o fill one
  // record. The order, tool, machine and direction stay as text in o until mill_settings reads
  // them.
  kel_mill_settings &s = o.job;
  m->add_option("input", s.isolate.input, "board image (PNG or SVG), toolpath (.path) or mesh (binary STL)")
      ->required();
  m->add_option("output", s.output, "machine file to write (RML or G-code, as the machine takes)")->required();
  trace_flags(m, s.isolate, o.order, o.tool);
  m->add_option("--machine", o.machine,
                "a machine by name (kel machines lists them) or a machine file (a name with a / or ending in .toml)")
      ->capture_default_str()
      ->type_name("NAME|FILE");
  // A callback takes the place of a plain binding so that speed_given is set along with the value.
  // The number alone can't show it: --speed 4 and no --speed at all would look the same, and a
  // speed from the tool file may replace only the second.
  m->add_option_function<float>(
       "--speed",
       [&o](float speed) {
         o.job.speed = speed;
         o.speed_given = true;
       },
       "cutting speed, mm/s (written with one decimal, so at least 0.05; default: the tool file's, else 4)")
      ->default_str("4");
  optional(m, "--width", s.width,
           "with a V-bit --tool: the cut's width, mm, which sets the cut depth (instead of --zmin)");
  optional(m, "--zmin", s.zmin,
           "cut depth, mm below the surface as a negative number (default -0.1 for an image, the file's for a .path)");
  optional(m, "--z-up", s.z_up, "travel height between cuts, mm (default: the machine's)");
  m->add_option("--direction", o.direction, "climb or conventional")->capture_default_str();
  optional_pair(m, "--origin", s.origin, "position of the job's lower left corner, mm (default 0,0 or the file's)");
  m->add_flag("--force", s.force, "write even when the job leaves the machine's limits");
  m->add_flag("--strict", s.strict, "refuse traces that leave copper regions of the image joined");
  m->add_option("--fine-tool", o.fine_tool,
                "an image's traces: a finer tool (name, file or flat diameter, as --tool) that cuts only where the "
                "main tool leaves copper joined or unreached, as a second job")
      ->type_name("NAME|FILE|MM");
  m->add_option("--preview", s.preview, "also write a colour picture of the job over the image (PNG)")
      ->type_name("PNG");
  cli::part_flags(m, o);
}

// --preset NAME|FILE: the preset's file read before config's own files, so that their settings
// and the command line's win over the preset's.
void preset_flag(CLI::App *app, CLI::Option *config) {
  // trigger_on_parse makes the callback run as soon as --preset is read, which is before CLI11
  // opens the files listed in config. Run at the usual time, after those files, the preset would
  // be added too late to be read. configurable(false) keeps a settings file from naming a preset
  // of its own.
  app->add_option_function<std::string>(
         "--preset",
         [app, config](const std::string &name) {
           // One flag serves every command that has --preset, since they share this lambda. The
           // callback runs at each occurrence, so the second one is caught here, before another
           // file is put in front of the first.
           static bool given = false;
           if (given) cli::usage("--preset is given twice: give one preset");
           given = true;
           std::vector<std::string> files = config->results();
           // The preset goes to the front whether --config stands before or after it on the
           // command line: files already given are moved behind it, and later ones are appended.
           // The parent is passed because it holds the commands whose names the preset's sections
           // must match.
           files.insert(files.begin(), cli::find_preset(name, *app->get_parent()));
           config->clear();
           for (const std::string &file : files) config->add_result(file);
         },
         "settings for a job (kel presets lists them) or a settings file (a name with a / or ending in .toml); "
         "the command line and --config win over them")
      ->type_name("NAME|FILE")
      ->trigger_on_parse()
      ->configurable(false);
}

// A job of kel board: its options as kel mill takes them, from the preset's file and then from
// the options given to kel board, which win.
cli::mill_options board_job(const char *job, const std::string &preset, const std::string &input,
                            const std::vector<std::string> &given) {
  // A parser of its own for each job, so that two presets with the same [mill] keys can't mix and
  // the main parser's results are left alone. The file goes in through --config and the forwarded
  // options as arguments, which is what lets the options win.
  CLI::App app{"", "kel"};
  // Set before the commands are added, because a CLI11 subcommand copies this mode from its parent
  // when it is made.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.set_config("--config");
  cli::trace_options trace;  // what the file's [trace] section sets, unused
  // The trace command has to exist although its record is dropped: a preset with a [trace] section
  // would otherwise be refused as having a section no command knows.
  trace_flags(app.add_subcommand("trace"), trace.job, trace.order, trace.tool);
  cli::mill_options o;
  mill_flags(app.add_subcommand("mill"), o);
  // Comes after both commands are set up, since find_preset checks the file's sections and keys
  // against the options that app has by then.
  const std::string file = cli::find_preset(preset, app);
  // For the traces job with --tool 0.2 the arguments become: --config FILE mill --tool 0.2 --
  // INPUT traces. The job's name fills mill's required output argument; the real output is set
  // later, in the board's folder.
  std::vector<std::string> args = {"--config", file, "mill"};
  args.insert(args.end(), given.begin(), given.end());
  args.insert(args.end(), {"--", input, job});  // the files after the options, whatever their names
  std::reverse(args.begin(), args.end());       // as CLI11 takes a vector
  try {
    // Values forwarded by kel board as plain text are converted here for the first time, so a bad
    // number given to kel board also surfaces here. The message therefore names the job and its
    // file beside CLI11's own text.
    app.parse(args);
  } catch (const CLI::ParseError &e) {
    cli::usage(std::string("the ") + job + " job (" + file + "): " + e.what());
  }
  return o;
}

// kel board's own copy of one of kel mill's options, which it hands to its jobs as it is given
// (to given); its help and type are mill's. as: the name kel board takes it by, when not mill's.
void forward(CLI::App *board, const CLI::App *mill, const std::string &name, std::vector<std::string> &given,
             const std::string &as = "") {
  // get_option throws when mill has no option of this name, so a misspelt or renamed one stops kel
  // as it starts, whatever the command. The description and type are copied now; mill's options
  // must be complete before this runs.
  const CLI::Option *of = mill->get_option(name);
  const std::string help = as.empty() ? of->get_description() : "cut-out: " + of->get_description();
  // An expected maximum of 0 marks a flag, which is passed on as its name alone. Handled as a
  // valued option, it would swallow the next word of the command line.
  if (of->get_expected_max() == 0) {
    board->add_flag_callback(
        as.empty() ? name : as, [&given, name] { given.push_back(name); }, help);
    return;
  }
  // The value stays a string so that mill's parser does all the splitting and checking: --origin
  // 5,5 is passed on as "--origin" and "5,5". What is pushed is mill's name, so --cutout-tool 0.8
  // becomes "--tool" and "0.8". name is captured by value because it may be a temporary, and given
  // by reference, so the vector must outlive the parse.
  board
      ->add_option_function<std::string>(
          as.empty() ? name : as,
          [&given, name](const std::string &value) {
            given.push_back(name);
            given.push_back(value);
          },
          help)
      ->type_name(of->get_type_name());
}

// kel trace.
void add_trace(CLI::App *app, CLI::Option *config) {
  // Static because the options and the callback use the record during the parse, after this
  // function has returned. The other commands keep their records the same way.
  static cli::trace_options trace;
  CLI::App *t = app->add_subcommand("trace", "trace a board image into isolation contours (.path)");
  t->add_option("input", trace.job.input, "board image (PNG or SVG), copper light on dark")->required();
  t->add_option("output", trace.output, "toolpath file (.path)")->required();
  trace_flags(t, trace.job, trace.order, trace.tool);
  preset_flag(t, config);
  // The callback runs once the options and settings files have been read into the record.
  // std::exit passes the run's status straight to the shell, so main's own return is not reached.
  t->callback([] { std::exit(cli::trace(trace)); });
}

// kel mill.
void add_mill(CLI::App *app, CLI::Option *config) {
  static cli::mill_options mill;
  CLI::App *m =
      app->add_subcommand("mill", "trace a board image (or take a .path) and write the machine's file (RML or G-code)");
  mill_flags(m, mill);
  preset_flag(m, config);
  m->callback([] { std::exit(cli::mill(mill)); });
}

// kel board: each job from its preset, the options given to kel board winning.
void add_board(CLI::App *app, const CLI::App *mill) {
  static cli::board_options board;
  // Index 0 is the traces job and 1 the cut-out, the same order as board.jobs. The names here are
  // the presets used when --traces or --cutout is not given.
  static std::string presets[2] = {"traces", "cutout"};
  // The forwarded options collect in these three lists in the form mill takes them, and the
  // callback below joins them per job. They are static because the option callbacks hold
  // references to them.
  static std::vector<std::string> given;   // kel board's options for both jobs
  static std::vector<std::string> traces;  // those of the traces job alone
  static std::vector<std::string> cut;     // and those of the cut-out job alone
  CLI::App *b = app->add_subcommand(
      "board", "mill a whole board: the traces and the cut-out into one folder, with previews and one report");
  // The number of names selects the form: three for images, two for a design's folder, one for a
  // design named by options. The parser checks only the count; cli::board refuses combinations
  // that don't fit.
  b->add_option("files", board.files,
                "TRACES INTERIOR FOLDER: the traces (PNG or SVG, copper light on dark) and the board's interior "
                "(board light, outside and holes dark; of the traces' size and resolution); or DESIGN FOLDER: a "
                "folder of a design's Gerber and drill files; or FOLDER alone with --copper and --outline. FOLDER: "
                "where traces.rml and cutout.rml (.nc for G-code; drills too for a design) and their previews go, "
                "made if missing")
      ->required()
      ->expected(1, 3);
  b->add_option("--copper", board.design.copper, "the design's top copper layer (Gerber), in place of DESIGN")
      ->type_name("FILE");
  b->add_option("--outline", board.design.outline, "the design's outline layer (Gerber), in place of DESIGN")
      ->type_name("FILE");
  // --drill alone (or true in a file) is the cut-out's drilling of holes its tool cannot enter;
  // with a file, a drill file of the design.
  b->add_option_function<std::vector<std::string>>(
       "--drill",
       [](const std::vector<std::string> &values) {
         // One option serves two purposes, told apart by value: "--drill --drill a.drl" adds the
         // flag to the cut-out's options and a.drl to the design's drill files, while "false" adds
         // nothing. A file that is really named true has to be written with its folder, as ./true.
         // At most one word is taken per occurrence, so the names after it remain files.
         for (const std::string &v : values)
           if (v.empty() || v == "true")
             cut.push_back("--drill");
           else if (v != "false")
             board.design.drills.push_back(v);
       },
       "cut-out: drill the holes its tool cannot enter; with FILE, a drill file of the design (Excellon), repeated "
       "for each")
      ->expected(0, 1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false)
      ->type_name("[FILE]");
  b->add_option("--drills", board.drill.drills,
                "a design's drill job: the drill bits owned, mm (default: the machine file's [drills] sizes)")
      ->delimiter(',');
  b->add_option("--drill-tolerance", board.drill.drill_tolerance,
                "a design's drill job: how far a hole may differ from its bit, mm, 0 or more")
      ->capture_default_str();
  // Optional, unlike the plain setting of kel drill, so that cli::board can tell whether it was
  // given and overrides the drill job's mill_tool only then.
  optional(b, "--mill-tool", board.mill_tool,
           "a design's drill job: end mill for the holes no bit takes and for slots, mm (default: the cut-out's tool)");
  // The side options fill board.sides, which is a carrier only: cli::board copies its fields one
  // by one into the settings it runs with. A further option bound here has no effect until that
  // copy takes it too. --bottom implies two sides there, even without this flag.
  b->add_flag("--two-sided", board.sides.two_sided,
              "a design's bottom copper milled too, mirrored about the flip axis, after the drills (bottom.nc)");
  b->add_option("--bottom", board.sides.bottom,
                "images: the bottom copper (of the traces' size and resolution), milled mirrored as with --two-sided")
      ->type_name("IMAGE");
  b->add_option("--flip", board.sides.flip,
                "two sides: x turns the board over about a line parallel to y (x' = 2a - x), y about one parallel to x")
      ->capture_default_str()
      ->type_name("x|y");
  optional(b, "--flip-axis", board.sides.flip_axis,
           "two sides: the line a turned over about, mm in machine coordinates (default the middle of the board)");
  b->add_option(
       "--pins", board.sides.pins,
       "two sides: alignment pin holes outside the outline, symmetric about the flip axis, drilled first: 0, 2 "
       "or 4")
      ->capture_default_str();
  b->add_option("--pin-diameter", board.sides.pin_diameter, "the pins' diameter, mm")->capture_default_str();
  b->add_option("--pin-depth", board.sides.pin_depth, "how far the pin holes go below the board, mm")
      ->capture_default_str();
  b->add_option("--traces", presets[0], "the traces job's preset (kel presets lists them) or settings file")
      ->capture_default_str()
      ->type_name("NAME|FILE");
  b->add_option("--cutout", presets[1], "the cut-out job's preset or settings file")
      ->capture_default_str()
      ->type_name("NAME|FILE");
  // kel mill's options that both jobs take, then those of the cut-out alone.
  for (const char *name : {"--machine", "--speed", "--z-up", "--direction", "--origin", "--order", "--dpi",
                           "--threshold", "--invert", "--force", "--strict", "--contours"})
    forward(b, mill, name, given);
  // The unprefixed names belong to the traces here; where the cut-out has the same setting, it is
  // offered again below with a prefix. A mill option in none of these lists can still be set in a
  // preset's [mill] section.
  for (const char *name :
       {"--tool", "--width", "--fine-tool", "--offset", "--passes", "--overlap", "--error", "--tolerance", "--zmin"})
    forward(b, mill, name, traces);
  for (const char *name : {"--tabs", "--tab-width", "--tab-height", "--holes"}) forward(b, mill, name, cut);
  // Gives --cutout-depth for mill's --depth, and so on. cutout_option_of in board.cpp holds the
  // same eight names to word its refusals, so the two lists must change together. Each name is a
  // std::string, not a char pointer, so that + can join it to the dashes.
  for (const std::string name : {"tool", "offset", "passes", "overlap", "error", "tolerance", "depth", "step"})
    forward(b, mill, "--" + name, cut, "--cutout-" + name);
  // Written by hand from the loops above, so moving an option from one list to another needs this
  // text changed as well. main adds its common line after it.
  b->footer(
      "Each job takes the [mill] section of its preset (--traces, --cutout); the options above win over it. --tool, "
      "--width, --fine-tool, --offset, --passes, --overlap, --error, --tolerance and --zmin go to the traces alone; "
      "--tabs, "
      "--tab-width, "
      "--tab-height, --drill, --holes and the --cutout- options to the cut-out alone; the others to both jobs.");
  b->callback([] {
    // Only the form with three names carries images; with a design the inputs are left as they
    // are, and cli::board takes the layers from the design.
    if (board.files.size() == 3) {
      board.jobs[0].job.isolate.input = board.files[0];
      board.jobs[1].job.isolate.input = board.files[1];
    }
    // The folder is the last name in every form, and the parser has already made sure there is at
    // least one.
    board.folder = board.files.back();
    for (int k = 0; k < 2; ++k) {
      // Copied out first, because the assignment at the end of the loop replaces the whole job
      // record, its input included.
      const std::string input = board.jobs[k].job.isolate.input;
      std::vector<std::string> options = given;
      const std::vector<std::string> &own = k ? cut : traces;
      // With --speed 3 --tool 0.2 --cutout-tool 0.8, the traces job gets --speed 3 --tool 0.2 and
      // the cut-out --speed 3 --tool 0.8. Both jobs are parsed before cli::board starts, so a
      // fault in the second preset ends the run before the first job is made.
      options.insert(options.end(), own.begin(), own.end());
      board.jobs[k] = board_job(k ? "cutout" : "traces", presets[k], input, options);
    }
    std::exit(cli::board(board));
  });
}

// kel presets.
void add_presets(CLI::App *app) {
  CLI::App *ps = app->add_subcommand("presets", "list the presets --preset finds by name");
  ps->callback([] { std::exit(cli::presets()); });
}

// kel tools.
void add_tools(CLI::App *app) {
  CLI::App *ts = app->add_subcommand("tools", "list the tools --tool finds by name, with kind and diameter");
  ts->callback([] { std::exit(cli::tools()); });
}

// kel machines.
void add_machines(CLI::App *app) {
  CLI::App *ms = app->add_subcommand("machines", "list the machines --machine finds by name, with dialect and area");
  ms->callback([] { std::exit(cli::machines()); });
}

// kel preview.
void add_preview(CLI::App *app) {
  static cli::preview_options preview;
  CLI::App *p = app->add_subcommand("preview", "draw a .path into a PNG image");
  p->add_option("input", preview.input, "toolpath (.path)")->required();
  p->add_option("output", preview.output, "image (PNG)")->required();
  // The option's handle is kept so that --over can exclude it: giving both is then a parse error,
  // and cli::preview needn't choose between the two views.
  CLI::Option *oblique = p->add_flag("--oblique", preview.oblique,
                                     "oblique view of a three-axis path, lower parts shifted down and right");
  p->add_option("--over", preview.over, "draw the job in colour over this artwork (PNG or SVG) at its resolution")
      ->type_name("IMAGE")
      ->excludes(oblique);
  p->callback([] { std::exit(cli::preview(preview)); });
}

// kel plot.
void add_plot(CLI::App *app) {
  static cli::plot_options plot;
  CLI::App *pl = app->add_subcommand("plot", "plot a .path as a one-page PostScript file");
  pl->add_option("input", plot.input, "toolpath (.path)")->required();
  pl->add_option("output", plot.output, "PostScript file")->required();
  pl->callback([] { std::exit(cli::plot(plot)); });
}

// kel states.
void add_states(CLI::App *app) {
  static cli::states_options states;
  CLI::App *s = app->add_subcommand("states", "show the pixel states the tracing sees, as grey levels (PNG)");
  s->add_option("input", states.trace.input, "board image (PNG or SVG)")->required();
  s->add_option("output", states.output, "image (PNG)")->required();
  s->add_option("--threshold", states.trace.threshold, "copper at or above this fraction of full scale, 0 to 1")
      ->capture_default_str();
  s->add_flag("--invert", states.trace.invert, "copper is dark on a light board, or the transparent part of an image");
  dpi_flag(s, states.trace.dpi);
  // Unlike the --tool of trace and mill, this takes a number only. The comma expression also sets
  // grow, because tool is a plain float and its value can't show whether the option was given;
  // without either option the states are those of the image as it is.
  s->add_option_function<float>(
      "--tool", [&](float d) { states.trace.tool = d, states.grow = true; },
      "grow the copper by half this diameter, mm, above 0");
  s->add_option_function<float>(
      "--offset", [&](float d) { states.trace.offset = d, states.grow = true; },
      "grow the copper by this distance, mm, 0 or more");
  s->callback([] { std::exit(cli::states(states)); });
}

// kel heightmap.
void add_heightmap(CLI::App *app) {
  static cli::heightmap_options height;
  CLI::App *h = app->add_subcommand("heightmap", "render a binary STL mesh as a 16-bit height map (PNG)");
  h->add_option("input", height.input, "mesh (binary STL)")->required();
  h->add_option("output", height.output, "image (PNG)")->required();
  h->add_option("--scale", height.scale, "mm per mesh unit, above 0")->capture_default_str();
  h->add_option("--resolution", height.resolution, "pixels per mm, above 0")->capture_default_str();
  h->add_option("--view", height.view, "seen along x, y or z from the positive side, X, Y or Z from the negative")
      ->capture_default_str();
  h->callback([] { std::exit(cli::heightmap(height)); });
}

// kel drill.
void add_drill(CLI::App *app) {
  static cli::drill_options drill;
  kel_drill_settings &s = drill.job;
  CLI::App *d = app->add_subcommand(
      "drill", "drill and mill the holes and slots of Excellon drill files, with a tool change per bit");
  // expected(-2) means two or more: at least one drill file, and the output as the last name.
  // cli::drill makes the same split, with everything before the last name as inputs.
  d->add_option("files", drill.files,
                "drill files (Excellon), then the output (G-code: one program with the tool changes; RML: "
                "STEM-drill-0.80.EXT, ...)")
      ->required()
      ->expected(-2);
  d->add_option("--machine", drill.machine, "machine NAME (kel machines lists them) or FILE (.toml)")
      ->capture_default_str();
  d->add_option("--drills", s.drills, "the drill bits owned, mm (default: the machine file's [drills] sizes)")
      ->delimiter(',');
  d->add_option("--drill-tolerance", s.drill_tolerance, "how far a hole may differ from its bit, mm, 0 or more")
      ->capture_default_str();
  // Bound directly to the setting, so its default is the drill record's own and is shown in the
  // help.
  d->add_option("--mill-tool", s.mill_tool, "end mill for the holes no bit takes and for slots, mm")
      ->capture_default_str();
  d->add_option("--depth", s.depth, "depth of every hole: the board and the breakthrough, mm")->capture_default_str();
  optional(d, "--step", s.step, "depth of each peck of a drill, mm (default: the whole depth at once)");
  d->add_option("--mill-step", s.mill_step, "depth of each turn or level of a milled hole or slot, mm")
      ->capture_default_str();
  d->add_option("--speed", s.speed, "cutting speed, mm/s")->capture_default_str();
  optional(d, "--z-up", s.z_up, "travel height between holes, mm (default: the machine's)");
  d->add_option("--direction", drill.direction, "milled holes and slots: climb or conventional")->capture_default_str();
  d->add_option("--order", drill.order, "hole order: short (reordered for less travel) or stored (as the files)")
      ->capture_default_str();
  optional_pair(d, "--origin", s.origin,
                "position of the lower left corner of what is cut, mm (default: the drill files' coordinates)");
  d->add_flag("--force", s.force, "write even when the job leaves the machine's work area or z travel");
  d->callback([] { std::exit(cli::drill(drill)); });
}

// kel halftone.
void add_halftone(CLI::App *app) {
  static cli::halftone_options half;
  CLI::App *ht = app->add_subcommand("halftone", "turn a grey image into a .path of circles");
  ht->add_option("input", half.input, "image (PNG or SVG)")->required();
  ht->add_option("output", half.output, "toolpath (.path)")->required();
  // The ranges in these help texts are enforced by cli::halftone after the parse, not by the
  // parser, so a changed limit has to be changed in both places.
  ht->add_option("--size", half.size, "largest spot diameter, mm, above 0")->capture_default_str();
  ht->add_option("--spacing", half.spacing, "grid pitch as a multiple of the spot size, above 0")
      ->capture_default_str();
  ht->add_option("--stagger", half.stagger, "shift of each row, as a fraction of the pitch, 0 to 1")
      ->capture_default_str();
  ht->add_option("--points", half.points, "points on each circle, 2 or more")->capture_default_str();
  ht->add_option("--min-radius", half.min_radius, "smallest circle drawn, pixels, 0 or more")->capture_default_str();
  ht->add_flag("--invert", half.invert, "larger circles where the image is dark");
  dpi_flag(ht, half.dpi);
  ht->callback([] { std::exit(cli::halftone(half)); });
}

// kel join.
void add_join(CLI::App *app) {
  static cli::join_options join;
  CLI::App *j = app->add_subcommand("join", "join two .path files on a common grid, the first moved by an offset");
  j->add_option("first", join.first, "toolpath (.path)")->required();
  j->add_option("second", join.second, "toolpath (.path)")->required();
  j->add_option("output", join.output, "toolpath (.path)")->required();
  pair(j, "--offset", join.offset, "move of the first path, mm (x right, y toward the front)");
  j->callback([] { std::exit(cli::join(join)); });
}

// kel cat.
void add_cat(CLI::App *app) {
  // Shares join's record type but offers no --offset, so the offset stays at 0,0.
  static cli::join_options cat;
  CLI::App *c = app->add_subcommand("cat", "concatenate two .path files on the first one's grid");
  c->add_option("first", cat.first, "toolpath (.path)")->required();
  c->add_option("second", cat.second, "toolpath (.path)")->required();
  c->add_option("output", cat.output, "toolpath (.path)")->required();
  c->callback([] { std::exit(cli::cat(cat)); });
}

// kel array.
void add_array(CLI::App *app) {
  static cli::array_options array;
  CLI::App *a = app->add_subcommand("array", "repeat a .path in rows and columns (panelise a board)");
  a->add_option("input", array.input, "toolpath (.path)")->required();
  a->add_option("output", array.output, "toolpath (.path)")->required();
  // pair takes its number type from the array: copies is int, so 2.5 is a parse error, while gap
  // is float and accepts fractions and negative values.
  pair(a, "--copies", array.copies, "copies along x and along y, 1 or more");
  pair(a, "--gap", array.gap, "gap between copies along x and along y, mm (above minus a copy's size)");
  a->callback([] { std::exit(cli::array(array)); });
}

// The most memory one step may set out to fill, in MiB, and the threads of the image steps: on
// kel itself (before the command's name) and on every command (after it).
void add_settings(CLI::App *command) {
  // The values go straight to the toolkit and are kept in no record. CLI11 runs option callbacks
  // before a command's own callback, so the limit and the thread count stand before the job
  // begins.
  command
      ->add_option_function<double>(
          "--max-memory",
          [](double mib) {
            // Written as a negated test so that NaN is refused too; mib <= 0 would let it through.
            // The toolkit is given bytes: 512 MiB becomes 536870912.
            if (!(mib > 0)) cli::usage("--max-memory must be above 0 MiB");
            kel_memory_limit(mib * 1024 * 1024);
          },
          "refuse a step that needs more memory than this, MiB (default: the machine's physical memory)")
      ->type_name("MIB");
  command
      ->add_option_function<int>(
          "--threads",
          [](int n) {
            if (n < 0) cli::usage("--threads must be 0 (every core) or more");
            kel_threads(n);
          },
          "threads for the image steps, 0 for every core (default: KEL_THREADS, else every core)")
      ->type_name("N");
}

}  // namespace

int main(int argc, char **argv) {
  cli::talk_plainly();
  CLI::App app{"kel: board images and meshes to toolpaths and RML machine files, with previews.", "kel"};
  app.set_version_flag("--version", "kel " KEL_VERSION);
  // Exactly one command per run. As each command's callback ends the process, a second one would
  // never be reached.
  app.require_subcommand(1);
  // Shapes the text of parse errors only; help and version output don't pass through it.
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("kel: ") + e.what() + " (kel --help lists the commands)\n";
  });
  // Options of every command, given before or after its name or in the configuration file's
  // section of the command ([trace], [mill], ...); a key no command knows is refused.
  app.fallthrough();
  // Subcommands copy this mode and the fallthrough setting from app when they are made, so both
  // must be set before the add_ calls below.
  app.allow_config_extras(CLI::config_extras_mode::error);
  // A later file wins over an earlier one (and a --preset's file comes first).
  CLI::Option *config =
      app.set_config("--config", "", "read options from an INI file, one [COMMAND] section each; a later file wins")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The handle is kept for --verbose to exclude, which makes giving both a parse error instead of
  // letting the last one win.
  CLI::Option *quiet = app.add_flag_callback("-q,--quiet", cli::be_quiet, "print no reports and no progress line");
  app.add_flag_callback("-v,--verbose", cli::be_verbose, "print each stage with its time and size on standard error")
      ->excludes(quiet);

  add_trace(&app, config);
  add_mill(&app, config);
  // Must follow add_mill: get_subcommand throws if mill is not there yet, and board copies the
  // help and types of mill's options at this point.
  add_board(&app, app.get_subcommand("mill"));
  add_presets(&app);
  add_machines(&app);
  add_tools(&app);
  add_preview(&app);
  add_plot(&app);
  add_states(&app);
  add_heightmap(&app);
  add_drill(&app);
  add_halftone(&app);
  add_join(&app);
  add_cat(&app);
  add_array(&app);

  // The filter that accepts everything is needed because get_subcommands without one returns only
  // the commands already parsed, which is none at this stage. The loop must follow the last add_
  // call, or a later command would miss the common options.
  for (CLI::App *command : app.get_subcommands([](CLI::App *) { return true; })) {
    // Read before it is replaced, so that kel board's own footer stays above the common line.
    const std::string own = command->get_footer();
    command->footer((own.empty() ? "" : own + "\n") +
                    "Every command also takes --config FILE, -q/--quiet and -v/--verbose (kel --help).");
    add_settings(command);
  }
  add_settings(&app);

  // Every command runs from its callback and ends the process there; what returns here is help,
  // the version, or a command line at fault.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help and version also arrive as exceptions; app.exit prints them and returns 0. CLI11 has a
    // different nonzero code for each kind of error, and all of them are folded into usage_status
    // so that scripts see one status for a faulty command line.
    return app.exit(e) == 0 ? 0 : cli::usage_status;
  }
  return 0;
}
