// kel: a toolkit that turns images and meshes into toolpaths and back into pictures.
//
// Every operation works on one workspace record, kel_vars, taken by address as the first
// argument; operations that combine paths take the source records first and the output last.
// Each one is described in one shape: what it reads, what it fills, what it prints, and what it
// refuses ("Fatal: ..."), in that order. A fatal condition prints one line and ends the process
// with exit status -1 (or throws kel_error, see kel_fatal_throw).
//
// Contents
//   Records            the path model, the mesh, the workspace record (kel_vars)
//   Process-wide       errors, where texts go, stages, memory limit, threads, signals
//   Settings of jobs   a job's setting fault and how a program shows it
//   Workspace, paths   init_vars, building paths, .path files, joining, panels
//   Files              PNG, any image, SVG, Gerber layers and outlines, array files, STL,
//                      PostScript, Excellon drill files
//   Machine files      row placement, RML, G-code (one tool or several)
//   Rasters            threshold, rescale, edges, distances, offset, halftone
//   Compensation       tool compensation on a height raster
//   Vectorisation      direction marking, contour following
//   Rendering          path shading, mesh height maps, job pictures
//   Machines           a machine's description, a tool's
//   Job parts          travel order, depth levels, holes and drills, tabs, the part plan
//   Whole jobs         artwork, offset passes, isolation, the job measure, kel trace, the jobs of
//                      several tools, kel mill, the part job, the drill job, kel board
#ifndef KEL_KEL_H
#define KEL_KEL_H

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct png_struct_def;  // libpng's handle types, named by their public struct tags
struct png_info_def;
struct kel_store;  // what a record owns: arena, raster blocks, libpng handles

// ---------------------------------------------------------------------------------------------
// Path model: a path is a list of segments, a segment a list of points, a point a list of axis
// values. Every list is doubly linked; every owner keeps first, current (cursor and append
// point) and last (the node created most recently). Build only with kel_path_start,
// kel_path_segment, kel_path_point and kel_path_axis.
// ---------------------------------------------------------------------------------------------

struct kel_axis_type {
  kel_axis_type *previous;  // neighbouring axis values; null at the ends
  kel_axis_type *next;
  int32_t value;  // grid index: x column, y row (row 0 at the top), z level
};

struct kel_point_type {
  kel_point_type *previous;  // neighbouring points; null at the ends
  kel_point_type *next;
  kel_axis_type *first;  // axis values in order x, y, (z)
  kel_axis_type *current;
  kel_axis_type *last;
};

struct kel_segment_type {
  kel_segment_type *previous;  // neighbouring segments; null at the ends
  kel_segment_type *next;
  kel_point_type *first;  // points of the segment
  kel_point_type *current;
  kel_point_type *last;
};

struct kel_path_type {
  kel_segment_type *first;    // first segment
  kel_segment_type *current;  // cursor and append point
  kel_segment_type *last;     // most recently created segment
  int32_t dof;                // axis values per point: 2 for x, y; 3 for x, y, z
};

// ---------------------------------------------------------------------------------------------
// Mesh: a doubly linked list of triangles in file order, with the bounds of all vertices.
// Filled by kel_read_stl.
// ---------------------------------------------------------------------------------------------

struct kel_triangle_type {
  kel_triangle_type *previous;  // triangle before it in file order; null for the first
  kel_triangle_type *next;      // triangle after it; null for the last
  float normal[3];              // as stored in the file, never used for the bounds
  float vertex1[3];             // x, y, z in the file's own units
  float vertex2[3];
  float vertex3[3];
  uint16_t attribute;  // the record's attribute word, as stored
};

struct kel_mesh_type {
  kel_triangle_type *first;    // first triangle of the file
  kel_triangle_type *current;  // cursor of walks over the mesh; null after one
  kel_triangle_type *last;     // last triangle read
  float min[3];                // smallest x, y, z over all vertices
  float max[3];                // largest x, y, z over all vertices
  uint32_t number;             // number of triangles as the file's count declares it
};

// ---------------------------------------------------------------------------------------------
// Workspace record. Pixel-state codes: bit 0 interior, bit 1 edge, bits 2-4 a direction value
// selected by direction_mask. Operations compare samples against these fields.
// ---------------------------------------------------------------------------------------------

struct kel_vars {
  uint8_t empty;           // 0: background
  uint8_t interior;        // 1: inside the shape
  uint8_t edge;            // 2: boundary pixel (kel_edges writes interior | edge)
  uint8_t north;           // 4: the contour continues in the row above
  uint8_t south;           // 16: continues in the row below
  uint8_t east;            // 12: continues in the column to the right
  uint8_t west;            // 8: continues in the column to the left
  uint8_t stop;            // 20: the contour ends here
  uint8_t corner;          // 24: passed twice by contour following
  uint8_t corner2;         // 28: a corner passed once
  uint8_t direction_mask;  // 28: selects the direction bits of a sample

  uint32_t nx;         // grid positions (raster columns) in x
  uint32_t ny;         // grid positions (raster rows) in y
  uint32_t nz;         // z levels; 1 for a flat raster
  uint32_t bit_depth;  // bits per raster sample; full scale is 2^bit_depth - 1 (255 for a
                       // one-bit palette image, whose samples are its palette's 8-bit levels)
  double dx;           // mm: extent of the grid in x
  double dy;           // mm: extent in y
  double dz;           // mm: extent in z
  double xmin;         // mm: x of grid column 0
  double ymin;         // mm: y of the front (bottom) edge of the grid
  double zmin;         // mm: z of level 0

  uint32_t **array;          // ny rows of nx samples; row 0 the top row, column 0 the left
  uint32_t **distances;      // ny rows of nx: result of kel_distances
  uint32_t **row_distances;  // ny rows of nx: row pass of kel_distances
  int32_t **spare_rows;      // ny rows of nx: allocated with the others, never touched
  uint32_t *starts;          // ny: lower-envelope ranges of kel_distances
  uint32_t *minimums;        // ny: lower-envelope parabola rows of kel_distances

  kel_path_type *path;  // the current toolpath
  kel_mesh_type *mesh;  // the current triangle mesh

  uint8_t **png_rows;       // ny raw PNG row buffers of the last PNG read or write
  png_struct_def *png_ptr;  // libpng read or write handle
  png_info_def *info_ptr;   // libpng info handle

  // Owner of everything the pointer fields above refer to, shared by copies of the record and
  // released with the last of them. Nothing is released while a record lives.
  std::shared_ptr<kel_store> store;
};

// ---------------------------------------------------------------------------------------------
// Process-wide settings. Each holds for the whole process until changed, for every record:
//   kel_fatal_throw     fatal lines end the process (default) or throw kel_error
//   kel_text_streams    where reports and messages go (both stdout by default)
//   kel_progress_handler, kel_stage_handler   progress and stages as numbers or lines
//   kel_memory_limit    the most memory one operation may set out to fill
//   kel_threads         the threads of the operations that split cleanly
// Signals: the first output a writer opens installs handlers for SIGINT and SIGTERM (where they
// still have their default action) that remove the temporary files of outputs being written,
// then end the process as the signal would; a fatal line removes them too. Nothing else of the
// process is changed.
// ---------------------------------------------------------------------------------------------

// Errors and where texts go.

// Thrown instead of exiting once kel_fatal_throw(true) has been called; what() is the message
// line (without its line end), which has been printed on the messages stream as well.
struct kel_error : std::runtime_error {
  explicit kel_error(const std::string &line) : std::runtime_error(line) {}
};

// Makes every fatal condition throw kel_error (true) or end the process with status -1 (false,
// the default). For tests and fuzz targets.
void kel_fatal_throw(bool enable);

// Where the toolkit's texts go: reports (a file operation's "read %s", "write %s" or "wrote %s"
// line and its indented lines) to reports; notices ("kel: " lines that do not end the run), the
// distance transform's progress text and fatal lines to messages. A null stream stands for
// stdout, and both are stdout until this is called. Streams already written are flushed first.
void kel_text_streams(FILE *reports, FILE *messages);

// Progress as numbers instead of text: while a handler is set, an operation that reports
// progress (the distance transform, stage "distances") calls it, on the calling thread, with the
// fraction done: 0 before its first columns, then increasing, 1 when it ends; and it prints no
// progress text. A null handler restores the text on the messages stream.
typedef void kel_progress_function(const char *stage, double fraction, void *context);
void kel_progress_handler(kel_progress_function *handler, void *context);

// printf to the reports stream and to the messages stream, as the operations print theirs.
void kel_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kel_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the run through the one fatal funnel with "kel: oops -- LINE" (or throws kel_error, see
// kel_fatal_throw); the temporary files of outputs still being written are removed first.
[[noreturn]] void kel_refuse(const std::string &line);

// Stages of a job as lines of text: while a handler is set, the jobs below (kel_trace, kel_mill,
// kel_board) call it on the calling thread when a stage ends, with a line naming it ("read
// board.png, 1000 x 700 px", "distances", "traced 2 passes: 32 contours, 1843 points", "wrote
// board.rml, 32 segments, 1843 points"); the command's --verbose shows them with their times.
// No handler is set by default, and then nothing is counted for them.
typedef void kel_stage_function(const char *text, void *context);
void kel_stage_handler(kel_stage_function *handler, void *context);

// Memory.

// The most memory, in bytes, that one operation may set out to fill. Before allocating what it
// will write, an operation estimates it and, when that exceeds the limit, refuses with "kel:
// oops -- <what> needs N MiB, more than the memory limit of M MiB" (N rounded up, M down), before
// anything changes. Checked: kel_read_png and kel_read_image (their row buffers and raster,
// from the header), kel_read_svg (its raster and drawing tiles),
// kel_read_path (its row pointers; its raster is never touched and costs nothing),
// kel_shade_path and kel_shade_path_displace (the raster they clear or allocate),
// kel_shade_mesh and kel_mesh_heights (the height map), kel_compensate and kel_compensate_cells
// (its result and scratch), kel_halftone and
// kel_path_array (the path they build).
// A value of 0 or below restores the default, the machine's physical memory.
void kel_memory_limit(double bytes);

// Threads.

// How many threads an operation whose work splits cleanly may use: the distance transform,
// threshold, offset and rescale, the PNG rows into the raster, the direction marking, the
// smooth contours, the mesh rendering and the tool compensation. n above 0 uses n threads (at most 256), 0 every core,
// below 0 the default: KEL_THREADS from the environment when it holds a whole number (0 for every core), else every
// core. Results and every printed text are the same for any count, and 1 runs everything on the
// calling thread.
void kel_threads(int n);

// ---------------------------------------------------------------------------------------------
// Settings of jobs
// ---------------------------------------------------------------------------------------------

// A job's setting outside its range, as the job's check names it. text is the whole line with
// each setting it names written as {name} (the settings' field names, dotted within a member:
// "{tool} must be a finite diameter above 0 mm, not 0", "{step} divides the cut of {depth}: give
// {depth}"); setting is the one at fault. A program shows it with kel_fault_line, naming the
// settings as it calls them (the kel command by its options).
struct kel_setting_fault {
  std::string setting;
  std::string text;
  bool of_input = false;  // the setting is fine alone but not for this input (a refused job, not a usage error)
};
// text with every {name} replaced by rename(name), or by name itself when rename is null.
std::string kel_fault_line(const kel_setting_fault &fault, std::string (*rename)(const std::string &name) = nullptr);

// ---------------------------------------------------------------------------------------------
// Workspace and paths
// ---------------------------------------------------------------------------------------------

// A new record: the eleven codes set, the five distance buffers null, every other field zero.
kel_vars init_vars();

// The grid's spacing: mm between neighbouring grid positions, dx / (nx - 1) and dy / (ny - 1)
// (the machine writers' step; meaningless below 2 positions), and the raster's pixels per mm,
// nx / dx (what kel_offset and the contour tolerances count pixels by).
double kel_step_x(const kel_vars *v);
double kel_step_y(const kel_vars *v);
double kel_pixels_per_mm(const kel_vars *v);

// The way the writers walk a segment: kel_conventional from its last point, kel_climb from its
// first. Operations that take an int direction read 0 as conventional and any other value as climb.
enum kel_cut_direction : int { kel_conventional = 0, kel_climb = 1 };

// path = a new empty path with dof axis values per point; an old path is left untouched.
void kel_path_start(kel_vars *v, int dof);
// A new segment after the path's current segment; it becomes current and last.
void kel_path_segment(kel_vars *v);
// A new point after the current point of the current segment.
void kel_path_point(kel_vars *v);
// A new axis value after the current value of the current point of the current segment.
void kel_path_axis(kel_vars *v, int value);

// True when a and b both exist and are one file (the same device and inode, links followed).
bool kel_same_file(const char *a, const char *b);

// Reads a .path file (white space before dof included): fills nx, ny, nz, dx, dy, dz, xmin,
// ymin, zmin, a new path and a new raster of the path's grid (left untouched, so it costs no
// resident memory); prints the report as it reads. Fatal, with the record left as it was:
// "kel: oops -- can't open %s", one line naming the file, the line and the fault for malformed
// input, and the memory limit for the raster's row pointers.
void kel_read_path(kel_vars *v, const char *name);
// Writes the path and grid as a .path file and prints the report; leaves the cursors at the
// ends. A segment without points is left out, so the file always reads back. Fatal, before
// anything is opened, for what the reader would refuse or misread: "kel: oops -- can't write
// %s: %s" (no path or a dof below 1, nx or nz beyond 2^31 - 1, ny beyond 2^24, a header number
// that is not finite or takes more than 254 characters), "kel: oops -- can't write %s: point %lu
// of segment %lu holds %d values, not %d"; then "kel: oops -- can't open %s", "kel: oops --
// can't write %s".
void kel_write_path(kel_vars *v, const char *name);

// Path joining and combining. Sources first, output last; the output is a record distinct from
// the sources. A source without a path, a path without segments or a segment without points
// contributes what it has (nothing, or an empty segment); no null pointer is followed, and a
// new path takes the dof of the first source that has a path (2 when none has). Points are
// copied as x, y and z read by position (0 for a value a point lacks). The source paths'
// cursors are walked and left on their last segment and point. None prints anything.

// out = a's path moved by (x_offset, -y_offset) mm, then b's, on a grid covering both at the
// finer resolution. Where a divisor is zero (an output extent of 0 along an axis a source
// needs, a source with nx or ny of 1) the new value along that axis is 0.
void kel_path_join(kel_vars *a, kel_vars *b, kel_vars *out, float x_offset, float y_offset);
// out = a's segments then b's, on a's grid; z copied when a source's dof is above 2.
void kel_path_cat(kel_vars *a, kel_vars *b, kel_vars *out);
// Appends src's segments after dst's last segment; dst's grid and dof stay (a dst without a
// path gets a new one with src's dof).
void kel_path_append(kel_vars *src, kel_vars *dst);
// out = x_count by y_count copies of src's path with gaps of x_spacing, y_spacing mm, on the
// grid that holds them all; z copied when src's dof is exactly 3. Fatal, before anything
// changes: "kel: oops -- array counts must be at least 1, not %d by %d", and the memory limit
// for the copies.
void kel_path_array(kel_vars *src, kel_vars *out, int x_count, int y_count, float x_spacing, float y_spacing);
// Whether kel_path_array(src, ..., x_count, y_count, x_spacing, y_spacing) makes a panel a .path
// file holds, worked out in wide arithmetic before it forms the grid in 32 bits: the first fault,
// or none. Settings "copies" and "gap": "{copies} must be at least 1 along x and y, not 0,1",
// "{gap} must be finite, in mm, not nan,0", "{gap} must be above minus a copy's size (-10,-10
// mm), not -10,0"; then, marked of_input, "the panel of {copies} 1,17 and {gap} 0,0 gives a grid
// of more positions than a .path file holds (2147483647 along x and z, 16777216 along y)" and
// "... gives points beyond 32-bit coordinates".
std::optional<kel_setting_fault> kel_check_path_array(const kel_vars *src, int x_count, int y_count, float x_spacing,
                                                      float y_spacing);

// ---------------------------------------------------------------------------------------------
// Raster, mesh and plot files
// ---------------------------------------------------------------------------------------------

// Reads a PNG (grey, grey+alpha, colour, colour+alpha, palette at 8 bits; palette at 1 bit;
// grey at 16 bits) into png_rows (raw rows) and a new array; sets png_ptr, info_ptr, nx, ny,
// bit_depth, dx = 1000 nx / res_x and dy = 1000 ny / res_y (mm, pHYs taken as pixels per
// metre), nz = 1 and dz = xmin = ymin = zmin = 0; prints the report. Without pHYs it notices
// "kel: no PNG resolution, assuming 1000 pixels per inch" and takes 39370 pixels per metre; a
// unit other than the metre gives the notice "kel: don't recognize PNG units, assuming meters".
// Fatal, with the record left as it was: "kel: oops -- can't open %s", "kel: oops -- image
// type not supported" and the memory limit for the row buffers and raster (both decided from
// the header, before any row is decoded), a resolution of 0, and "kel: oops -- PNG error in
// %s: %s" with libpng's message for a file libpng refuses (not a PNG, truncated, bad CRC).
void kel_read_png(kel_vars *v, const char *name);
// Converts png_rows into array, one grey value per pixel (colour: the mean of red, green and
// blue, truncated; alpha ignored; a palette index beyond the palette gives 0); a one-bit
// palette image keeps bit_depth 1 with full scale 255. Fatal: "kel: oops -- image type not
// supported".
void kel_png_array(kel_vars *v);
// Reads any PNG that libpng reads (grey at 1, 2, 4, 8 or 16 bits; palette at 1, 2, 4 or 8;
// grey+alpha, colour and colour+alpha at 8 or 16; a tRNS chunk; interlaced or not) into a new
// grey array through libpng's expansions: 8-bit levels (bit_depth 8; grey below 8 bits scaled up,
// colour at 16 bits cut to its high byte), 16-bit grey kept at 16 (bit_depth 16), colour as the
// mean of red, green and blue (truncated). Alpha is composited over black, or over white when
// over_white is not 0, so a transparent pixel is the background whichever way copper is read.
// Sets nx, ny, bit_depth, dx, dy, nz = 1 and dz = xmin = ymin = zmin = 0; png_rows, png_ptr and
// info_ptr are left as they are (the decoded rows are scratch memory). The resolution is dpi
// pixels per inch when dpi is above 0, else the pHYs chunk's pixels per metre (dx = 1000 nx /
// res_x mm); a file without a resolution in metres (no pHYs, another unit, or 0) gives the notice
// "kel: %s has no resolution in pixels per metre, assuming 1000 dpi". Prints "read %s", the
// file's type ("   PNG: palette of 4 bits, interlaced"), the bit depth, the pixel counts, the
// resolution used ("   resolution: 1000 dpi") and dx, dy. Fatal, with the record left as it
// was and decided from the header before any row is decoded: "kel: oops -- can't open %s", the
// memory limit for the rows and raster ("%s: an image of %u x %u pixels"); then "kel: oops --
// PNG error in %s: %s" with libpng's message for a file libpng refuses.
void kel_read_image(kel_vars *v, const char *name, float dpi, int over_white);
// Renders an SVG drawing with librsvg and cairo into a new 8-bit grey array at dpi pixels per
// inch (1000 when dpi is not above 0), at the drawing's physical size: the width and height of
// its root element in mm, cm, in, pt or pc (inner lengths as CSS has them, 96 px per inch). A
// size in pixels or none beside a viewBox is taken at 96 pixels per inch with the notice "kel:
// %s gives its size in pixels, taking 96 pixels per inch (%g x %g mm)". nx and ny are the size in
// pixels rounded to nearest (at least 1), dx = 25.4 nx / dpi and dy = 25.4 ny / dpi mm: within
// half a pixel of the declared size, at exactly dpi. Grey is the mean of red, green and blue
// composited over black, or over white when over_white is not 0. Sets bit_depth 8, nz 1 and dz =
// xmin = ymin = zmin = 0; png_rows, png_ptr and info_ptr are left. Prints "read %s", "   drawing:
// %g x %g mm", the pixel counts, the resolution and dx, dy. Fatal, with the record left as it
// was: "kel: oops -- can't open %s", "kel: oops -- SVG error in %s: %s" with librsvg's message,
// "kel: oops -- %s gives no size: its width and height need units (mm, cm, in) or a viewBox",
// "kel: oops -- %s at %g dpi is %.0f x %.0f pixels, beyond 2147483647 pixels a side", the memory
// limit for the raster and its drawing tiles ("%s: an image of %u x %u pixels"), and "kel: oops
// -- can't draw %s: %s" with cairo's message.
// The drawing is read and rendered in a child process (fork), which sends the raster back on a
// pipe; what librsvg writes on standard error is passed on to it in order. Before librsvg reads
// the drawing, libxml2 does: elements of opacity 0 (in their style, or as an attribute where no
// style sheet can set it) and their contents are dropped outside clip paths, so KiCad 6's
// invisible text paints nothing and is never laid out. Every reference to another file (href and
// xlink:href, url(...), CSS @import, xml-stylesheet, external entities; those files' own in turn)
// must reach a regular file in the drawing's folder or below it, links followed, and an image
// must be PNG, JPEG or GIF; their decoded size (8 bytes a pixel) counts against the memory limit
// with the raster. The child's address space may grow by the memory limit and 512 MiB of
// reservations. Fatal besides: "kel: oops -- can't render %s: the renderer failed (signal %d)"
// (or "(exit status %d)") for a renderer that crashes, "...: the renderer took more than %g s"
// after 60 s (KEL_SVG_TIME_LIMIT in seconds from the environment, when above 0), "...: %s
// refers to %s, which is not a regular file in the drawing's folder" (the referring file and the
// reference as written), "...: %s refers to an image that is not a PNG, JPEG or GIF picture:
// %s", the memory limit as "%s: an image of %u x %u pixels with images of up to %u x %u pixels",
// and "kel: oops -- SVG error in %s: %s" with libxml2's message for a drawing librsvg reads but
// libxml2 does not.
void kel_read_svg(kel_vars *v, const char *name, float dpi, int over_white);

// Gerber RS-274X layers. A frame is a box in mm of the design's coordinates; layers of one design
// rendered on one frame at one resolution register pixel for pixel.
struct kel_gerber_frame {
  double left, bottom, right, top;  // mm
};
// True for a name ending in a Gerber extension (.gbr, .ger, .gbx, .grb, .pho, .art, .gtl, .gbl,
// .gto, .gbo, .gts, .gbs, .gtp, .gbp, .gko, .gm1, .gml, .g1, .g2, .gg1, .gpt, .gpb, in any case)
// or a file whose text starts, after white space, with %FS, %MO, %TF or G04. Prints nothing.
bool kel_is_gerber(const char *name);
// Parses a Gerber layer with libgerbv (its log messages kept off the terminal) and renders it
// into a new 8-bit grey array at dpi pixels per inch (1000 when dpi is not above 0) over frame,
// or the layer's own box (its drawn extent, apertures included) when frame is null: nx =
// (width - 0.001 mm) x dpi / 25.4 rounded up (at least 1), so the raster covers the frame, ny alike, dx = 25.4 nx / dpi
// and dy = 25.4 ny / dpi mm; the frame's lower left corner at the raster's lower left, so the centre of column j, row i
// (row 0 the top) is at x = left + (j + 0.5) 25.4 / dpi, y = bottom + (ny - i - 0.5) 25.4 / dpi. Dark polarity is 255,
// clear and background 0: a pixel is 255 when its centre lies inside what the layer leaves dark (libgerbv's cairo
// drawing, unantialiased). Apertures C, R, O, P and macros, draws, arcs in both quadrant modes, regions, LPD/LPC and SR
// come as libgerbv reads them; X2 attributes (TF, TA, TO, TD) draw nothing. Sets bit_depth 8, nz 1 and dz = xmin = ymin
// = zmin = 0, as kel_read_svg leaves a drawing. Prints "read %s", "   Gerber layer:
// %.3f x %.3f mm from (%.3f, %.3f)" (the frame), the pixel counts, the resolution and dx, dy.
// Fatal, with the record left as it was: "kel: oops -- can't open %s", "kel: oops -- %s: MESSAGE"
// with libgerbv's error naming the earliest line, on one line and without its own naming of the
// file ("not a Gerber layer" for a drill or placement file, or when it reads nothing); its
// complaints about X2 attribute commands and about Eagle's format statement without zero
// suppression (taken as leading zeros omitted) are no faults. Then "kel:
// oops -- %s: the frame has no extent" (negative or not finite), "...: the frame is beyond
// 2147483647 pixels a side", "...: the frame is too large for cairo" (above 32767 pixels a
// side), the memory limit ("%s: an image of %u x %u pixels") and "kel: oops -- can't draw %s: %s"
// with cairo's message.
void kel_read_gerber(kel_vars *v, const char *name, float dpi, const kel_gerber_frame *frame);
// A layer's X2 file attributes as its text gives them and its own box.
struct kel_gerber_layer {
  std::string function;                 // %TF.FileFunction's value: "Copper,L1,Top", "Profile,NP"; empty without one
  std::string polarity;                 // %TF.FilePolarity's value: "Positive", "Negative"; empty without one
  kel_gerber_frame box = {0, 0, 0, 0};  // mm: the drawn extent, apertures included
};
// Reads name's file attributes and parses it for its box. Prints nothing. Fatal: as
// kel_read_gerber's parse.
kel_gerber_layer kel_gerber_file(const char *name);
// A board's shape from its outline layer (Edge.Cuts, Profile): loops of points in mm, each closed
// (its last point joins its first).
struct kel_outline {
  std::vector<std::vector<std::array<double, 2>>> loops;  // loops[0] the board, the rest cut-outs
  kel_gerber_frame box = {0, 0, 0, 0};                    // the board's box, mm
};
// Joins the outline layer's drawn lines and arcs (flash and region excluded; arcs flattened
// within a micrometre) into closed loops: each chain goes on to the piece whose end lies nearest
// its end, either way round, until it meets its own start, ends within tolerance mm joining
// (0.01 when tolerance is negative or not finite). The loop of the largest area is the board;
// every other one must lie inside it. Prints nothing. Fatal: kel_read_gerber's parse, "kel: oops
// -- %s: the outline draws no lines or arcs", "kel: oops -- %s: the outline does not close: a gap
// of %.2f mm between (%.3f, %.3f) and (%.3f, %.3f)" (the chain's end and the nearest free end or
// its own start), "kel: oops -- %s: a loop of the outline through (%.3f, %.3f) lies outside the
// board".
kel_outline kel_read_outline(const char *name, double tolerance);
// Renders the board's interior (the board's loop less its cut-outs) as kel_read_gerber renders a
// layer: on frame (the board's box when null) at dpi, 255 inside; name is the file reported.
// Prints and refuses as kel_read_gerber does for the raster.
void kel_outline_raster(kel_vars *v, const kel_outline *o, const char *name, float dpi, const kel_gerber_frame *frame);
// Writes array as an 8- or 16-bit grey PNG (bit_depth; samples mod 2^bit_depth) with a pHYs
// chunk of 1000 nx / dx, 1000 ny / dy pixels per metre, truncated; fills png_ptr, info_ptr and
// png_rows; prints the report. Fatal, before anything is created: "kel: oops -- don't
// recognize bit depth %d", a size of 0, a dx or dy that gives no resolution from 1 to 2^31 - 1;
// then "kel: oops -- can't open %s", "kel: oops -- can't write %s" (a full disk included) and
// "kel: oops -- PNG error in %s: %s".
void kel_write_png_K(kel_vars *v, const char *name);
// Writes ny rows of 3 nx bytes (red, green, blue of each pixel from column 0, row 0 the top) as
// an 8-bit colour PNG with the pHYs chunk, handles and report of kel_write_png_K (reads nx, ny,
// dx, dy; fills png_ptr and info_ptr; png_rows and array are left). Fatal, before anything is
// created: a size of 0, a dx or dy that gives no resolution; then as kel_write_png_K.
void kel_write_png_rgb(kel_vars *v, const char *name, const uint8_t *const *rows_rgb);
// The array file: nx, ny, nz, then dx, dy, dz, xmin, ymin, zmin as little-endian IEEE single
// floats, then one byte per pixel (value mod 256). Both print a report. The reader sets nx,
// ny, nz, the six reals (in single precision) and a new array, and leaves bit_depth. Fatal:
// "kel: oops -- can't open %s", "kel: oops -- can't write %s"; a file shorter than its header
// and pixel count say, and one of 0 columns with more than 2^20 rows, with the record left
// as it was (the writer refuses to write such a file, before opening it).
void kel_write_array(kel_vars *v, const char *name);
void kel_read_array(kel_vars *v, const char *name);
// Reads a binary STL file into a new mesh (triangles in file order, min and max over all
// vertices starting from +-1e10; a NaN coordinate widens nothing) and prints the report; no
// other field changes. A count of 0 gives an empty mesh (first, current, last null). Fatal,
// before the mesh is set: "kel: oops -- can't open %s", "kel: oops -- %s must be binary STL
// file" (the header, up to its first zero byte, holds "facet", and the file is not a regular
// file of exactly 84 + 50 x count bytes, which is binary whatever its header says), "kel:
// oops -- %s is shorter than an STL header and count (84 bytes)", "kel: oops -- %s holds fewer
// than the %u triangles its count declares".
void kel_read_stl(kel_vars *v, const char *name);
// Reads an STL file as the kel command takes meshes: binary as kel_read_stl reads it, or ASCII
// ("solid NAME", then "facet normal N N N", "outer loop", three "vertex X Y Z", "endloop",
// "endfacet" per triangle, "endsolid NAME"; several solids one after the other; keywords in any
// case, words apart by any white space, CRLF too; numbers in any form strtod reads). A regular
// file exactly 84 + 50 x count bytes long is binary; else text is a file that starts with
// "solid" (after white space) and holds no control character but white space in its first 84
// bytes; else binary. Fills a new mesh as kel_read_stl does (triangles in file order, number the
// triangles read), its bounds the least and largest coordinates over all vertices, and prints
// kel_read_stl's report; no other field changes. Fatal, before the mesh is set: "kel: oops --
// can't open %s", "kel: oops -- %s line %u: expected 'vertex', found 'vertx': fix the line or
// export the mesh again" (a keyword, "a number" or "'facet' or 'endsolid'" expected; "the end of
// the file" found), "kel: oops -- %s is %llu bytes, but its count of %u triangles makes %llu:
// export the mesh again" (binary, a regular file), "kel: oops -- %s holds fewer than the %u
// triangles its count declares: give the whole file" (binary from a pipe), "kel: oops -- %s is
// shorter than an STL header and count (84 bytes): give a binary or an ASCII STL file", "kel:
// oops -- %s: triangle %u has a vertex that is not a finite number: fix the mesh or export it
// again" (the first such triangle, 1 the file's first), "kel: oops -- %s holds no triangles:
// give a mesh with its surface".
void kel_read_mesh(kel_vars *v, const char *name);
// Plots the path as one-page PostScript at the grid's physical width (scale dx / ((nx - 1) x
// 25.4) per grid step, grey z / (nz - 1) for a path of dof 3) and prints the report; leaves the
// cursors on the last segment and point. The divisors nx - 1 and nz - 1 are taken as 1 when
// nx or nz is below 2: one column spans dx, and on one level the grey is z itself (0 black).
// No path, or segments without points, give a page with nothing drawn. Fatal:
// "kel: oops -- can't open %s", "kel: oops -- can't write %s".
void kel_write_ps(kel_vars *v, const char *name);

// ---------------------------------------------------------------------------------------------
// Excellon drill files
// ---------------------------------------------------------------------------------------------

// Plating of a hole or a whole drill file, where the file tells it.
enum kel_plating : int { kel_plating_unknown = 0, kel_plated = 1, kel_non_plated = 2 };

struct kel_drill_hole {
  double x = 0, y = 0;  // centre, mm, in the file's own coordinates
  double diameter = 0;  // mm, the tool's
  int tool = 0;         // the file's tool number (T3: 3)
  kel_plating plating = kel_plating_unknown;
};

struct kel_drill_slot {
  double x[2] = {0, 0}, y[2] = {0, 0};  // ends of the centre line, mm
  double width = 0;                     // mm, the tool's diameter
  int tool = 0;
  kel_plating plating = kel_plating_unknown;
};

struct kel_drill_file {
  std::string file;
  kel_plating plating = kel_plating_unknown;  // from the file function comment, else the name
  std::vector<kel_drill_hole> holes;          // hits, in file order
  std::vector<kel_drill_slot> slots;          // G85 slots and routed lines (M15 ... M16), in file order
};

// Reads an Excellon drill file: the header (M48 up to M95 or %) with METRIC or INCH (M71, M72),
// each with LZ (leading zeros written, trailing ones left out) or TZ (the other way) and a
// format such as 000.000, FMAT,1 or 2, ";FILE_FORMAT=I:D" comments, tool definitions TnnC<dia>
// (F and S words passed over) and other header commands passed over; then the body: Tnn selects
// a tool, X Y hits (each coordinate kept until given again), G90 and G91 (or ICI,ON) absolute
// and incremental coordinates, G05 drilling, X Y G85 X Y slots, G00 to a start and M15, G01
// lines, M16 or M17 routed slots, M30 or M00 the end. A number with a point is read as written;
// one without by its zeros (LZ: the integer digits first; TZ: the decimal digits last), with the
// digits of FILE_FORMAT or the unit's format (3:3 metric, 2:4 inch) when not given, or as a
// whole number after KiCad's ";FORMAT={-:-/ ... / decimal}" comment. Without a
// unit the file is in inches with leading zeros written. Plating: the file's "#@! TF.FileFunction,
// Plated" or "NonPlated" comment, else NPTH or PTH in its name (any case); a tool after a
// "#@! TA.AperFunction,Plated" or "NonPlated" comment takes that. Decimal text is read exactly
// (digits to an integer, one division to mm). Prints nothing. Fatal: "kel: oops -- can't read
// drill file %s"; "kel: oops -- FILE line N: WHAT" for what it does not read or cannot mean:
// "unknown command "G02"", "tool T3 is not defined", "a hit before any tool is selected",
// "number "1.2.3" is not a coordinate", "tool T1 has no diameter (C)", "routed line without M15"...
kel_drill_file kel_read_excellon(const char *file);
// The same on text held in memory, named name in its refusals and for its plating.
kel_drill_file kel_parse_excellon(const std::string &text, const char *name);

// ---------------------------------------------------------------------------------------------
// Machine coordinates
// ---------------------------------------------------------------------------------------------

// Where a machine-file writer places the grid's rows in y. Columns always run from xmin
// (column 0) to xmin + dx (column nx - 1).
// kel_rows_true: row ny - 1 at ymin and row 0 at ymin + dy, as columns are placed, so jobs of
//   one board at different resolutions register; the G-code writer and kel mill use it.
// kel_rows_tolvar: row index ny at ymin, so row ny - 1 lies one grid step above it and row 0 at
//   ymin + ny steps; tolvar's RML keeps it (kel_write_rml).
// Either way a coordinate is truncated toward zero once, from the whole sum of the held
// (single-precision) step times the grid index and origin.
enum kel_row_placement { kel_rows_tolvar = 0, kel_rows_true = 1 };

// ---------------------------------------------------------------------------------------------
// RML
// ---------------------------------------------------------------------------------------------

// Writes the path of v as RML ("PA;PA;VS<speed>;!VZ<speed>;!PZ<zmin>,<z_up>;!MC1;", then per
// segment from the last to the first a PU to its first point, a PD (two axes) or Z move (three)
// per point and a PU, then "!MC0;" a thousand times and "H;"), units RML units per mm, and prints
// "wrote %s" with the counts of segments and of moves after each segment's first point. Reads nx,
// ny, nz, dx, dy, dz, xmin, ymin, zmin and path; leaves the path's current on its first segment.
// direction 0 walks each segment from its last point (conventional), any other value from its
// first (climb). prefix begins every fatal line: "tolvar: " for the converter, "kel: oops -- "
// for kel. Fatal, with nothing written: "can't open %s", "can't write %s", a grid with nx or ny
// below 2, a dof other than 2 or 3, a point that maps outside 32-bit RML coordinates.
// The same with another number of RML units per mm (100 for the iModela, 40 for the
// Modela MDX-15/20); the unit factor is the only change to the bytes. prefix begins every
// fatal line: "tolvar: " for the converter, "kel: oops -- " for the kel command.
void kel_write_rml_units(kel_vars *v, const char *name, float speed, int direction, float z_up, double units_per_mm,
                         const char *prefix);

// The same on a chosen row placement (kel/kel.h); kel_write_rml_units is this on
// kel_rows_tolvar, tolvar's placement. kel mill writes on kel_rows_true.
void kel_write_rml_mapped(kel_vars *v, const char *name, float speed, int direction, float z_up, double units_per_mm,
                          const char *prefix, kel_row_placement rows);

// True when the header's "VS%.1f;" writes speed as zero ("0.0" or "-0.0", below 0.05 mm/s as
// printf rounds it): the machine does not move at that speed.
inline bool kel_rml_speed_stalls(float speed) {
  char text[64];
  snprintf(text, sizeof text, "%.1f", double(speed));
  return strcmp(text, "0.0") == 0 || strcmp(text, "-0.0") == 0;
}

// ---------------------------------------------------------------------------------------------
// G-code
// ---------------------------------------------------------------------------------------------

// G-code job settings: speeds in mm/min, heights in mm.
struct kel_gcode_settings {
  double feed;               // cutting speed, mm/min
  double plunge;             // plunge speed, mm/min
  double spindle;            // spindle speed, rpm; 0 writes no S word
  double dwell;              // seconds of spin-up after M3 (G4 P...); 0 writes no dwell
  double z_up;               // travel height, mm
  const char *start;         // text written after the units and modes, or null
  const char *end;           // text written before the program end, or null
  double clearance = 0.5;    // mm above the cut so far at a spot, down to which the tool rapids
  size_t line_length = 255;  // the most characters of a line, the line end not counted
  double arc_tolerance = 0;  // mm within which a run of moves is written as an arc; 0: lines only
};
// Writes the path of v as metric G-code and prints "wrote %s" with the counts of segments and
// of moves after each segment's first point. Positions are mapped from the grid on the true row
// placement (kel_rows_true: row ny - 1 at ymin), in whole micrometres (truncated toward zero),
// and written in mm with three decimals ("-0.000" never appears); a dof-2 path cuts at zmin, a
// dof-3 path at each point's z.
// The file: "G21 G90 G17 G94", the start text, "G0 Z" to the travel height, "M3" (with "S" and
// the rpm when spindle is above 0), "G4 P" and the dwell when above 0; then per segment, from
// the last segment to the first, a rapid "G0 X Y" to its first point, "G0 Z" down to clearance
// above the higher of the point's z and the deepest z cut so far at that spot (0, the surface,
// where none is; no such move when that is not below the tool), "G1 Z" to the point, one "G1"
// per further point, a move straight down inside a segment (a peck) coming down the same way,
// and "G0 Z" back to the travel height; every feed move down at the plunge speed, every other
// at the cutting speed ("F" written where the speed changes); then "M5", "G0 Z" to the travel
// height, "G0 X0.000 Y0.000" (the work origin), the end text and "M2". One move per line, every
// number with three decimals, no line past line_length characters; a text without a final
// line end gets one. direction 0 walks each segment from its last point (conventional), any
// other value from its first (climb). Reads nx, ny, nz, dx, dy, dz, xmin, ymin, zmin and path; leaves the path's
// current on its first segment. Fatal, before anything is opened: "kel: oops -- grid of %u x %u positions is too small
// (nx and ny must be at least 2)", "kel: oops -- path degrees of freedom must be 2 or 3" (for a path with a point),
// "kel: oops -- zmin %f or z_up %f maps outside G-code coordinates", "kel: oops -- point (%d,
// %d) maps outside G-code coordinates" (or "(%d, %d, %d)"), a height or point that is not
// finite or leaves 32-bit micrometres; "kel: oops -- G-code %s %g is not a number from %s to
// 2147483.647" for a feed or plunge below 0.001, a spindle or dwell below 0, or any of them not
// finite, and for a clearance under 0.001 mm; "kel: oops -- G-code line length %lu is under
// the %lu characters of the longest move" (58); "kel: oops -- G-code %s text, line %lu: %s" for
// a start or end text line longer than line_length characters or holding a character that is
// not printable ASCII. Then "kel: oops -- can't open %s", "kel: oops -- can't write %s"; the
// file is written whole or not at all.
// With arc_tolerance above 0, "G91.1" (arc centres relative to the arc's start) follows the
// first line, and within a segment each run of at least 4 points at the tool's height whose
// arc from its first to its last point keeps within arc_tolerance of every point and of every
// move between them, turns one way by less than a full turn, has a radius from 0.01 mm to
// 100 m and bulges more than arc_tolerance from its chord, is written as one "G2" (clockwise,
// seen from above) or "G3" with X and Y of its end and I and J of its centre (rounded to the
// micrometre; the ends' radii then differ by at most a micrometre), taking runs greedily from
// the segment's start, each to the farthest point an arc fits (the search given up after 8
// points in a row that fail, or at 1024 moves); other moves are written as without. The report
// then reads "   segments: %lu, points: %lu, arcs: %lu", the arcs written. Fatal besides:
// "kel: oops -- G-code arc tolerance %g is not a number from 0 to 1 mm", and with arcs the
// line length check against the 72 characters of the longest arc.
void kel_write_gcode(kel_vars *v, const char *name, const kel_gcode_settings *s, int direction);

// The arc tolerance the jobs write a path of v with on a machine that takes arcs: a micrometre
// (the unit coordinates are written in) plus one grid position of v, that at most a micrometre
// too; so kel_gcode_arc_most at most. Points on a circle, rounded to the grid and to the
// micrometre, keep within it, and a staircase of pixels seldom does.
constexpr double kel_gcode_arc_most = 0.002;
double kel_gcode_arc_tolerance(const kel_vars *v);

// One job of a G-code program of several tools: its path and grid, and the tool that cuts it.
struct kel_gcode_tool {
  kel_vars *v;        // the job's path and grid
  int number;         // the tool's T number, from 1 to 99999
  const char *tool;   // what the tool is ("3.175 mm flat end mill"), or null
  const char *setup;  // how to zero it once it is in ("zero it on the machine bed ..."), or null
};
// Writes the jobs in order as one G-code program, as kel_write_gcode writes one, and prints its
// report with the counts of all of them. Each job is walked as kel_write_gcode walks its path,
// its rapids down to the clearance above its own cuts only (another tool may be wider). Where
// the tool number changes from one job to the next: "M5", "G0 Z" to the travel height, "G0
// X0.000 Y0.000" (the work origin), then with changer "(tool N, the TOOL)" and "TN M6" with
// "G43 HN" (the changer loads the tool and its length offset from the machine's tool table),
// else "(MSG, change to tool N, the TOOL; SETUP; then resume)" (a message LinuxCNC shows, a
// comment GRBL skips) and "M0", the program stop at which the operator changes and zeroes the
// tool; then "G0 Z" to the travel height, the spindle started and its dwell as at the start.
// A program of more than one job, or any with changer, names its first tool after the start
// text the same way (the comment, and with changer its TN M6 and G43 HN), before the spindle
// starts; one job without changer writes exactly kel_write_gcode's bytes. Comments are wrapped
// at words so that no line passes line_length. Fatal, besides kel_write_gcode's (each checked
// for every job before anything is opened): "kel: oops -- no G-code job to write to %s" for a
// count of 0; with more than one job or changer, "kel: oops --
// G-code job %lu: tool number %d is not from 1 to 99999" and "kel: oops -- G-code job %lu: its
// tool text must be printable ASCII without ( or )" ("its setup text").
void kel_write_gcode_tools(const kel_gcode_tool *jobs, size_t count, const char *name, const kel_gcode_settings *s,
                           int direction, bool changer);

// ---------------------------------------------------------------------------------------------
// Raster operations (in place on array)
// ---------------------------------------------------------------------------------------------

// Full scale below is 2^bit_depth - 1 (all ones from 32 bits), or 255 for a one-bit palette
// image read by kel_read_png, whose samples are 8-bit levels.

// Every sample becomes interior when at least threshold x full scale (that level held in
// single precision), else empty.
void kel_threshold(kel_vars *v, float threshold);
// Maps the lowest sample present to low x full scale and the highest to high x full scale.
// When all samples are equal every sample becomes low x full scale (truncated). Results
// outside 0 to full scale are stored as their low 32 bits (two's complement when negative).
void kel_rescale(kel_vars *v, float low, float high);
// Marks interior pixels with a non-interior side neighbour as interior | edge; returns how
// many. A raster narrower or lower than 2 pixels is left unchanged (returns 0).
int kel_edges(kel_vars *v);
// Exact Euclidean distance (rounded down, in pixels) of every pixel to the nearest sample
// equal to interior, into distances; a row without one counts as a source min(j + nx,
// 2 nx - j) away at column j. Fills row_distances, starts and minimums too; prints
// "\b\b\b\b\b\b\b\b   %d" per column, then "\n". The buffers are allocated when absent and
// replaced when nx or ny has changed since. Squared distances use 64 bits where 32 would
// overflow. With ny = 0 it only allocates (and prints nothing).
void kel_distances(kel_vars *v);
// array = interior where distances is within offset mm (nx / dx pixels per mm, the limit
// held in single precision), else empty; returns the number of empty pixels. Needs
// kel_distances on a raster of the same size first; distances is left as it is.
int kel_offset(kel_vars *v, float offset);
// path = a new two-axis path of circles sampled on a grid of the grey raster (reads nx, ny, dx,
// bit_depth, array; the raster is unchanged), one segment of points points per circle. A raster
// no wider or higher than two cell radii gives a path without segments. Radii are fractions of
// full scale; scratch memory lasts for the call. Fatal, before anything changes: "kel: oops --
// halftone needs at least 2 points per circle, not %d", "kel: oops -- halftone cell radius %lld
// and pitch %lld must both be at least 1", "kel: oops -- halftone cell radius %lld exceeds the
// %u by %u raster", and the memory limit for the circles it would emit.
void kel_halftone(kel_vars *v, float min_radius, int points, float size, float spacing, float stagger, int invert);

// ---------------------------------------------------------------------------------------------
// Tool compensation on a height raster
// ---------------------------------------------------------------------------------------------

// Held in an int, so that any value a program passes is one the checks can refuse.
enum kel_tool_shape : int { kel_tool_flat = 0, kel_tool_ball = 1 };

// The height at which a tool's tip may sit above each pixel of the height raster and touch the
// surface without cutting into it: the highest point of the surface under the tool's footprint,
// less the tool's profile there. Heights are in mm: a sample s stands for zmin + dz x s / full
// scale (full scale as for the raster operations above), so a pixel without surface (0, as
// kel_shade_mesh leaves it) counts as zmin, the floor; pixels beyond the raster count as nothing
// (as the floor they could never raise a tip, which is never below its own pixel's height).
// The footprint is the pixels whose centres lie within radius pixels of the pixel's centre: the
// offsets (i, j) with i^2 + j^2 <= radius^2 (i^2 + j^2 formed exactly, compared in double).
// kel_tool_flat, a flat end mill: the largest height over the footprint (pixel is not read).
// kel_tool_ball, a ball end mill of radius x pixel mm, pixel being the pixel's size in mm: the
// largest height - pixel x (radius - sqrt(radius^2 - (i^2 + j^2))), evaluated in double as
// written; over a plane it gives the plane. The result is the very double a direct maximum over
// the footprint picks (for the ball while (|height| + radius x pixel) x radius / pixel stays
// below 2^48, far beyond any part and tool), at a cost per pixel linear in the radius. Returns ny
// rows of nx doubles (mm, row 0 the top), owned by v's store; reads nx, ny, bit_depth, dz, zmin and
// array, changes no field; scratch memory lasts for the call. Fatal, before anything is
// allocated: "kel: oops -- tool shape %d is neither flat (0) nor ball (1)", "kel: oops -- tool
// radius of %g pixels: give 0 to 1048576", "kel: oops -- ball over pixels of %g mm: give a pixel
// size above 0", and the memory limit for the result and scratch ("the tool compensation of %u x
// %u pixels").
double **kel_compensate(kel_vars *v, int shape, double radius, double pixel);
// kel_compensate for a height raster whose pixels stand for their whole squares (as
// kel_mesh_heights leaves it): the heights are first grown to the largest over each pixel's 3 x 3
// block, then compensated as kel_compensate does, then the result grown to its largest over each
// 3 x 3 block. A tip at the result over a grid point then stays above every point of the pixels'
// squares under the tool anywhere within half a pixel of the point, and on the straight move
// between two neighbouring grid points at no less than the result of either. Reads, returns and
// refuses as kel_compensate (the same texts), the memory limit also covering the grown heights.
double **kel_compensate_cells(kel_vars *v, int shape, double radius, double pixel);

// ---------------------------------------------------------------------------------------------
// Contour vectorisation
// ---------------------------------------------------------------------------------------------

// Marks every interior pixel with the direction code its 3x3 neighbourhood selects: the pixel
// becomes interior | code (other bits dropped); other pixels are left as they are. Reads nx,
// ny, array and the codes; prints nothing; idempotent. The 1 MiB rule table is built once in
// the record's store and reused by later calls (rebuilt for other codes); other scratch memory
// lasts for the call. Does nothing on a raster with nx or ny of 0.
void kel_directions(kel_vars *v);
// Traces the marked raster into segments of (x, y, z) points appended after the path's current
// segment (start the path with dof 3), thinned to error pixels: open contours from the raster's
// edge first, then closed ones in row-major order. Consumes the codes: only the stop codes at
// the ends of open contours remain. Fatal: "kel: oops -- no direction" (also for a trace that
// would leave the raster), "kel: oops -- unknown direction = %d". Does nothing on a raster
// with nx or ny of 0.
void kel_vectorize(kel_vars *v, float error, int z);

// Grid positions per pixel of the contours kel_smooth_contours makes: pixel (column c, row r)
// has its centre at position (c x kel_smooth_steps, r x kel_smooth_steps).
constexpr int kel_smooth_steps = 64;
// Traces, on v's two-valued raster (interior the copper, as kel_threshold leaves it), the line at
// offset mm (nx / dx pixels per mm, as kel_offset takes it) from the copper's pixel squares and
// appends it after the path's current segment (start the path with dof 3), as segments of (x, y,
// z) points on the grid of kel_smooth_steps positions per pixel. Needs kel_distances on the
// raster as it is first (as kel_offset does; the raster's distances and row distances are read,
// not changed). The line is the iso-line of the exact Euclidean distance to the squares (a row's
// nearest square to a point lies at the row's copper pixel nearest the point's column, which the
// row distances give): marching squares over the pixel centres (a saddle cell joined when its
// centre lies within the level), each crossing found exactly on its cell edge, where the stretch
// of the edge within the level that holds the inside centre ends. The level lies half a band
// beyond the offset, the band being the tolerance (mm), at most a quarter pixel and at least 2
// grid positions. Each chain is then thinned to chords that pass within half a band of the points
// they replace and keep at least the offset from every copper square, measured exactly against
// the squares (points of the level line put in between where a chord between two neighbouring
// crossings, rounded to the grid, would not): so no move comes nearer the copper than the offset.
// With arcs, every move keeps, beyond the offset, a margin of kel_gcode_arc_tolerance on the
// path's grid (a micrometre plus a grid position, that at most a micrometre), so that G-code
// arcs written within that tolerance of the moves keep the offset too. Runs of crossings within an
// eighth of the band of a circle (at least 7 of them, a radius from 2 to 4000 pixels, turning
// one way by under a full turn, bulging more than half the band from their chord) come as
// points on that circle (moved outward where the clearance needs it), their chords falling at
// most a sixteenth of the band and a third of a micrometre inside it, each chord measured as
// above and the points within half a band of the crossings; a writer of arcs takes each such
// run as one arc.
// A long contour is thinned in pieces of 2048 crossings, whose ends stay points of it.
// Contours go round as kel_vectorize's do, the region within the offset on the same side; a
// contour that reaches the raster's edge stops there (open contours first, then the closed ones,
// each in row-major order of the cell it starts in); a closed one ends on its first point. Reads
// nx, ny, dx, array, distances and row_distances; the raster is left as it is; scratch memory
// lasts for the call; the result is the same for any number of threads. Returns the number of
// contours appended. Does nothing on a raster narrower or lower than 2 pixels. Fatal, before
// anything changes: "kel: oops -- smooth contours need the distances of the raster first
// (kel_distances)" where kel_distances has not run on a raster of this size, and the memory
// limit ("the smooth contours of %u x %u pixels") for the line's links between cells, once
// counted.
int kel_smooth_contours(kel_vars *v, float offset, float tolerance, int z, bool arcs = false);

// ---------------------------------------------------------------------------------------------
// Rendering paths and meshes into rasters
// ---------------------------------------------------------------------------------------------

// Pixel-state codes as grey levels: north 200, east 150, south 100, west 50, stop 25, empty 0,
// then edge 128, interior 255; other samples stay. bit_depth is not changed.
void kel_shade_states(kel_vars *v);
// Sets the pixels of the line from (x0, y0) to (x1, y1) to full scale (as for kel_threshold),
// stepping along the longer axis with a single-precision slope and truncating the other
// coordinate. Pixels outside the raster are skipped, never written.
void kel_shade_line(kel_vars *v, int x0, int y0, int x1, int y1);
// Clears the raster, sets bit_depth 8 and draws every segment of the path (x, y of each point,
// consecutive points joined, segments left open); cursors end on the last segment and point.
// Fatal, before anything changes: the memory limit for the raster it clears.
void kel_shade_path(kel_vars *v);
// The oblique view of a three-axis path: with dz of 0 it is kel_shade_path, for a path of any
// dof; otherwise the grid grows by n = nx x dz / dx pixels (nx, ny) and dz mm (dx, dy), array
// becomes a new zeroed raster of 8 bits, and each point is drawn shifted by n - z x n / nz along
// x and y. Fatal, before anything changes (dz not 0): "kel: oops -- displaced view needs a path
// of three axis values per point", "kel: oops -- displaced view of nx %u, nz %u, dx %f, dz %f is
// out of range" (dz below 0, dx not above 0, nz of 0, a grid beyond 32 bits), and the memory
// limit for the new raster.
void kel_shade_path_displace(kel_vars *v);
// A colour picture of job's path over v's raster: returns ny new rows of 3 nx bytes (RGB, owned
// by v's store) for kel_write_png_rgb. The raster's samples become grey from 40 (0) to 140 (full
// scale); travel is drawn as one-pixel lines (0, 200, 255) from each segment's last point to the
// next one's first, in the order the machine writers cut (direction as theirs); then the cuts,
// width pixels wide, coloured by z from the path's highest level (255, 230, 0) through
// (255, 130, 0) to its lowest (230, 0, 0), each stretch by its higher end; a two-axis path or
// one of a single level in (230, 0, 0). A segment that stays on one pixel (a plunge) gets a
// cross of one-pixel arms width + 2 long, in its lowest level's colour. Positions go through mm:
// a grid cell's centre at xmin + (x + 0.5) dx / nx, ymin + (ny - y - 0.5) dy / ny of job, to the
// nearest pixel of v's grid; pixels outside the picture are skipped. Reads v's nx, ny, dx, dy,
// xmin, ymin, bit_depth and array, and job's grid and path; moves no cursor. Fatal, before
// anything changes: "kel: oops -- can't draw on a grid of %u x %u pixels over %f x %f mm" (either
// grid with a count of 0 or an extent not above 0), "kel: oops -- cut lines %d pixels wide: give
// 1 to 255", and the memory limit for the picture.
uint8_t **kel_overlay_path(kel_vars *v, const kel_vars *job, int direction, int width);
// How kel_overlay_job draws a job: cuts at the tool's width, places circled.
struct kel_overlay_settings {
  double tool = 0;                                      // tool diameter, mm, above 0: the width of every cut
  std::vector<double> segment_tools;                    // when not empty, each segment's diameter in stored order
  std::vector<std::array<uint8_t, 3>> segment_colours;  // when not empty, each segment's RGB in stored order,
                                                        // in place of the colours by z (kel_overlay_job)
  double alpha = 0.6;                                   // opacity of the cuts over the artwork, 0 to 1
  std::vector<std::array<double, 2>> places;            // mm on the artwork's grid (xmin, ymin), each circled
  double place_radius = 0.5;                            // mm, the circles' radius, above 0
};
// A picture of kel_overlay_job: its grid (nx, ny, dx, dy, xmin, ymin, for kel_write_png_rgb;
// its store owns rows), ny rows of 3 nx bytes (RGB), and the artwork pixels a picture pixel is
// a kth of along each axis.
struct kel_overlay_picture {
  kel_vars grid;
  uint8_t **rows = nullptr;
  uint32_t scale = 1;
};
// A colour picture of job's path over v's raster at the tool's true width. The picture's pixels
// are v's divided by the smallest whole scale that makes one at most a tenth of the narrowest
// tool along both axes (fewer where the picture would pass 2^24 pixels; never below v's own),
// and the canvas grows beyond v's extent, in whole picture pixels and four more, on each side
// that a cut (its tool's reach) or a circle leaves. v's samples are grey from 40 (0) to 140 (full
// scale), each sample a scale x scale block; the grown border is (24, 24, 24). Travel is one
// picture pixel of (0, 200, 255) from each segment's last point to the next one's first, in the
// writers' order (direction as theirs). Each cut stretch covers the pixels whose centres lie
// within its tool's radius of it (a plunge: of its point), in kel_overlay_path's colours by z
// (or its segment's colour of segment_colours, where one is given), a later stretch over an earlier one, the colour
// laid over the picture at alpha. A segment that stays on one grid cell (a plunge, a drill) gets a cross of one-pixel
// arms three pixels beyond its reach, in its lowest level's colour; each place a ring of (255, 0, 255) of radius
// place_radius, a tenth of it (at least two pixels) thick. Positions go through mm as kel_overlay_path's. Reads as
// kel_overlay_path; moves no cursor. Fatal, before anything changes: kel_overlay_path's grid fault, "kel: oops -- can't
// draw the cuts of a tool of %g mm: give a diameter above 0 mm" (tool, or a segment's, not finite and above 0), "kel:
// oops -- cuts drawn at an opacity of %g: give 0 to 1", "kel: oops -- places circled at a radius of %g mm: give a
// radius above 0 mm" (with places), and the memory limit for the picture ("a colour picture of %.0f x %.0f pixels", its
// RGB rows and the cuts' layer).
kel_overlay_picture kel_overlay_job(const kel_vars *v, const kel_vars *job, int direction,
                                    const kel_overlay_settings *s);
// Renders the mesh into a new 16-bit height map seen along one axis: view "x", "y", "z" from
// the positive side, "X", "Y", "Z" from the negative side, drawing only the triangles facing
// the viewer. Sets dx, dy, dz (bounds x scale, mm), nx, ny (resolution x dx, dy pixels), nz 1,
// xmin, ymin, zmin, bit_depth 16 and array; the mesh's current ends null. A triangle with a
// coordinate that is not a number is left out. Fatal, before anything changes: "kel: oops --
// view must be one of x, y, z, X, Y, Z", "kel: oops -- no mesh to render", "kel: oops -- mesh
// has no extent along %c" (an empty mesh too), "kel: oops -- scale and resolution give a
// height map of %.0f x %.0f pixels" (nx or ny below 1, or 2^31 and beyond), and the memory limit
// for the height map.
void kel_shade_mesh(kel_vars *v, float scale, float resolution, char view);
// The part job's height map of the mesh seen along one axis (view and scale as kel_shade_mesh's):
// every triangle counts whatever its winding, up being the view's side of the mesh, and each
// pixel holds the highest the mesh reaches over the pixel's whole square (its edges included),
// rounded up to 16 bits (never below the mesh; 0 where no triangle reaches, the floor). Pixels
// are exactly 1 / resolution mm: nx = ceil(width x resolution), at least 1 (likewise ny), the grid centred
// on the part's box with its points at pixel centres (xmin = the box's centre - (nx - 1) / 2
// pixels, dx = (nx - 1) pixels; likewise y). Sets dx, dy, dz (the box's height), nx, ny, nz 1,
// xmin, ymin, zmin (the box's lowest), bit_depth 16 and array; the mesh's current ends null.
// Triangles of no area are left out. Notices: "kel: N of M triangles are degenerate (no area):
// the height map leaves them out", "kel: N of M triangles are wound against their neighbours: the
// height map takes the top of the mesh whatever the winding" (N those with an edge that another
// triangle runs in the same direction). The same map for any number of threads. Fatal, before
// anything changes: kel_shade_mesh's view and no-mesh texts, "kel: oops -- triangle %u of the mesh
// has a vertex that is not a finite number: fix the mesh or export it again", "kel: oops -- the
// mesh has no area seen along %c: give another view or a mesh with a surface", "kel: oops -- the
// mesh seen along %c is %g x %g mm: at %g pixels per mm a height map of %.10g x %.10g pixels: give
// a lower resolution or scale" (below 1 or 2^31 and beyond, or not finite), and the memory limit
// for the map and its scratch ("a height map of %u x %u pixels").
void kel_mesh_heights(kel_vars *v, float scale, float resolution, char view);

// ---------------------------------------------------------------------------------------------
// Machines
// ---------------------------------------------------------------------------------------------

// G-code coordinates are written in mm with three decimals: a thousandth of a mm is the unit the
// jobs are measured in.
constexpr double kel_gcode_units = 1000;

// A machine as its file describes it.
struct kel_machine {
  std::string file, key, name;     // key: the file name without its extension, as a name finds it
  std::string dialect;             // "rml" or "gcode"
  double units = 0;                // RML units per mm; kel_gcode_units for G-code
  double area[3] = {0, 0, 0};      // work area x, y, z, mm
  double fastest = 0, plunge = 0;  // fastest cutting and plunge speeds, mm/s
  double rapid = 0;                // travel speed for the time estimate, mm/s; 0 when not given
  double spindle = 0, dwell = 0;   // G-code: spindle rpm (0: no S word), spin-up dwell, s
  double z_up = 0;                 // travel height default, mm
  std::string start, end;          // G-code: lines put at the start and the end of the job
  double clearance = 0.5;          // G-code: mm above the cut so far down to which the tool rapids
  std::vector<double> drills;      // [drills] sizes: the bits owned, mm; empty when not given
  size_t line_length = 255;        // G-code: the most characters of a line
  bool tool_changer = false;       // G-code: the machine changes tools itself (M6), else by hand at M0
  bool arcs = false;               // G-code: the controller takes arcs (G2, G3 with I and J)
  bool gcode() const { return dialect == "gcode"; }
};

// Reads a machine file, TOML: name, dialect ("rml" or "gcode") and units (RML units per mm for
// rml, "mm" for gcode) outside any table, then [area] x, y, z, [speed] fastest, plunge, rapid,
// [spindle] rpm, dwell, [travel] height, clearance, [gcode] line-length, start, end,
// tool-changer, arcs and [drills] sizes (optional: a list of the bits owned, mm above 0); numbers are
// TOML integers or floats (line-length an integer from 64, default 255; clearance above 0,
// default 0.5), start and end a string or an array of strings, one line each, tool-changer true
// or false (default false: "gcode.tool-changer must be true or false, not 1"), arcs likewise
// (and with a line-length of at least 72: "gcode.arcs needs a line-length of at least 72
// characters, the longest arc's", at the key). rapid is
// required for gcode only; [spindle], travel.clearance and [gcode] are for gcode only, and
// clearance and [gcode] are optional. Fills every field:
// file as given, key the file name's stem, units kel_gcode_units for gcode, start and end each
// line with a line end. Prints nothing. Fatal: "kel: oops -- can't read machine file %s"; "kel:
// oops -- FILE:LINE:COLUMN: WHAT" for a TOML syntax error (toml++'s description: a repeated key,
// an unclosed quote or bracket, stray bytes), an unknown key ("unknown key speed.fast", at the
// key), a value of the wrong type or outside its range ("area.x must be a length in mm above 0,
// not "3OO"", at the value: a string quoted, any other value as TOML writes it; a travel height
// must be above 0), a line of start or end that is not printable, empty or blank, longer than
// line-length, or holds "%" or a program end (M2, M30, in any case, as a word outside
// comments: "gcode.end must not end the program (M30): kel ends it, not "M30""), at the
// line, and a gcode key in an rml machine
// ("spindle.rpm is for gcode machines only", at the key); then "kel: oops -- FILE: KEY is
// missing" for a required key, in the order of the keys above.
kel_machine kel_read_machine(const char *file);

// What the machine and preset readers check of TOML text before they hand it to the TOML
// library, which reaches undefined behaviour on some characters beyond ASCII where it tests for
// white space: the text parsed with each such character as one '?' (so every line and column
// stays), and no character beyond ASCII outside its strings and comments, which TOML never
// allows there, or right after a backslash in a string. The first fault by its line and column
// (from 1; columns count characters) and what it is: the library's description, or "a character
// outside quotes and comments must be ASCII" where the parse stops at one or after it; none when
// the text may be parsed as it is. A byte-order mark at the start is passed over.
struct kel_text_fault {
  unsigned long line = 0, column = 0;
  std::string what;
};
std::optional<kel_text_fault> kel_toml_fault(const std::string &text);

// The folders of one kind of data file (kind "machines" or "presets"), in order: those of the
// environment variable (colon-separated; empty names skipped), then share/kel/KIND beside the
// program's folder (its bin/../share/kel/KIND) when that is a folder, else the source tree's
// share/KIND, which a program run from its build tree reads. Reads nothing else; prints nothing.
std::vector<std::string> kel_data_folders(const char *variable, const char *kind);
// The regular files of the folders ending in extension (".toml"), by name (the file name without
// it) -> file (folder/name.toml); a name in an earlier folder hides the same name in later
// ones. A folder that does not exist is skipped. Prints nothing. Fatal: "kel: oops -- can't read
// the KIND folder %s: %s" with the system's reason, for a folder that cannot be listed (kind
// names the files in the line: "machine", "preset").
std::map<std::string, std::string> kel_data_files(const std::vector<std::string> &folders, const char *extension,
                                                  const char *kind);
// The folders a machine is found in by name: kel_data_folders("KEL_MACHINES", "machines").
std::vector<std::string> kel_machine_folders();
// Fills m with the machine name names: a name with a '/' or ending in ".toml" is a file, any
// other the NAME.toml of the machine folders; returns false, with m untouched, for a name that
// no folder holds. Prints nothing. Fatal: kel_read_machine's and kel_data_files'.
bool kel_find_machine(const char *name, kel_machine *m);

// A cutting tool as its file describes it.
struct kel_tool {
  std::string file, key, name;               // key: the file name without its extension, as a name finds it
  std::string kind;                          // "flat", "ball" (end mills), "v-bit" or "drill"
  double diameter = 0;                       // mm; a V-bit's widest cut (its shank)
  double angle = 0, tip = 0;                 // a V-bit's included angle, degrees, and its tip's diameter, mm
  long flutes = 0;                           // cutting edges
  std::optional<double> flute_length;        // mm of cutting length, when given
  std::optional<double> speed, plunge, rpm;  // [feeds]: cutting and plunge speeds, mm/s; spindle rpm
  bool v_bit() const { return kind == "v-bit"; }
};

// Reads a tool file, TOML, as strictly as kel_read_machine: name, kind ("flat", "ball", "v-bit"
// or "drill"), diameter (mm above 0), flutes (a whole number from 1 to 99), flute-length
// (optional, mm above 0), for a V-bit angle (included, degrees, 1 to 179) and tip (mm, 0 or more,
// below the diameter), then [feeds] speed, plunge (mm/s above 0) and rpm (above 0), each
// optional. Fills every field: file as given, key the file name's stem. Prints nothing. Fatal:
// "kel: oops -- can't read tool file %s", "kel: oops -- FILE:LINE:COLUMN: WHAT" as the machine
// files' (an unknown key, a value of the wrong type or outside its range: "angle must be an
// included angle in degrees from 1 to 179, not 180"; angle and tip of a tool not a V-bit: "angle
// is for v-bit tools only", at the key; a tip not below the diameter, at the tip), then "kel:
// oops -- FILE: KEY is missing" for a required key, in the order of the keys above.
kel_tool kel_read_tool(const char *file);
// The folders a tool is found in by name: kel_data_folders("KEL_TOOLS", "tools").
std::vector<std::string> kel_tool_folders();
// Fills t with the tool name names, as kel_find_machine finds a machine: a name with a '/' or
// ending in ".toml" is a file, any other the NAME.toml of the tool folders; returns false, with t
// untouched, for a name no folder holds. Prints nothing. Fatal: kel_read_tool's and
// kel_data_files'.
bool kel_find_tool(const char *name, kel_tool *t);
// What the tool is, as the reports name it: "0.1 mm 30-degree V-bit" (by its tip), "0.4 mm flat
// end mill", "1 mm ball end mill", "0.8 mm drill" (numbers as "%g").
std::string kel_tool_text(const kel_tool &t);
// The width the tool cuts at depth mm below the surface (0 or more): a V-bit's tip + 2 depth
// tan(angle / 2), a ball's chord 2 sqrt(depth (diameter - depth)) to its radius, no wider than
// the diameter; a flat end mill's or a drill's diameter.
double kel_tool_width(const kel_tool &t, double depth);
// The deepest a tool cuts, mm: a V-bit's cone, (diameter - tip) / (2 tan(angle / 2)), or its
// flute length where that is shorter; another tool's flute length; infinity when not given.
double kel_tool_reach(const kel_tool &t);

// ---------------------------------------------------------------------------------------------
// Job parts: cutting plans made of the operations above
// ---------------------------------------------------------------------------------------------

// "Cut a before b" between two segments, each named by its index in the path's stored order
// (0 the path's first segment). The writers cut from the path's last segment to its first.
struct kel_order_rule {
  uint32_t before;  // segment index: cut first
  uint32_t after;   // segment index: cut later
};

struct kel_order_settings {
  int direction = 1;         // the writers' direction: 0 walks a segment from its last point, else from its first
  int nested = 1;            // not 0: a closed contour inside another closed contour is cut before it
  uint64_t work = 20000000;  // improvement steps at most (a step: one move tried); 0 none
  const uint32_t *group = nullptr;        // null, or one value per segment in stored order: neighbouring
                                          // segments of one value other than 0 stay together, as stored
  const kel_order_rule *rules = nullptr;  // further "cut before" rules, or null
  size_t rule_count = 0;
};

// Travel of a job: the length of the moves with the tool up between one segment's last cut point
// and the next one's first, in mm (dx / (nx - 1) per column, dy / (ny - 1) per row).
struct kel_order_travel {
  double stored;   // in the order the path held
  double ordered;  // in the order it holds now
};

// Reorders the segments of path to shorten the travel between them: the nearest next segment
// from the grid's front left corner (column 0, row ny - 1), then moves of one to three segments
// to a better place, tried within settings->work steps, so that the result is the same on every
// machine and run. A closed segment (two points or more, the first equal to the last in every
// value) not in a group is rotated to start at the point nearest the tool and stays closed with
// the same cyclic sequence and direction; no segment is reversed. A group whose segments are all
// closed and go round the same cycle of x, y in the same direction (the levels of one contour, as
// kel_cut_levels makes them, from whichever points they start) is rotated as a whole: every
// segment starts at the one point chosen for the group, with its own z values; any other group
// (one with open segments, or one whose levels go round different points, as a tabbed contour's
// deep levels hold its gaps' ends) is cut as stored. The order keeps every rule, each group's
// segments together in their stored order and, when nested is set, closed contours before those
// around them (one lies inside another when its box does, its area is smaller and its first point
// is inside by the even-odd rule, exactly at grid positions).
// Where the stored order keeps all of that and the result would travel no less, the stored order
// is kept, so the travel never grows.
// Segments without points end up first in the path (cut last). Nodes are relinked, not copied
// (a rotation rewrites the closing point's values); the path's current is left on its last
// segment. A null settings takes the defaults. Returns the travel before and after. Fatal, before
// anything changes: "kel: oops -- travel order rule %lu names segment %lu of %lu", "kel: oops --
// travel order rules and nesting form a cycle".
kel_order_travel kel_order_path(kel_vars *v, const kel_order_settings *settings);

// The depth levels of a cut in steps: what kel_cut_levels made.
struct kel_levels {
  uint32_t count = 0;           // levels per contour
  std::vector<uint32_t> group;  // one value per segment in stored order, for kel_order_settings::group
};

// Replaces v's two-axis path of contours by a three-axis path in which every segment is repeated
// at the levels -step, -2 step, ... down to -depth, the last level exactly -depth (a shorter
// last step where depth is not a multiple of step; a step above depth cuts at depth at once),
// both in mm above 0 and taken to the micrometre. Sets zmin = -depth, dz = depth and nz so that
// the grid's z step is the greatest common divisor of depth and step: every level is a whole
// grid level. Each contour's levels are stored together, deepest first, so that the writers cut
// its top level first and go down level by level before the next contour; the returned groups
// keep them together through kel_order_path, whose nesting then cuts a contour inside another
// through all its levels before the one around it. Prints nothing.
kel_levels kel_cut_levels(kel_vars *v, double depth, double step);

// A hole of a two-valued raster: a region of pixels other than interior, 4-connected, that does
// not reach the raster's edge.
struct kel_hole {
  int32_t x, y;     // centre, grid column and row (row 0 at the top): of the hole's pixels farthest
                    // from the interior, the one nearest its centroid
  uint64_t pixels;  // area, pixels
  uint32_t reach;   // distance of the centre from the interior, pixels (distances)
  bool entered;     // the offset leaves part of the hole uncovered: a tool of twice the offset goes in
};

// The holes of v's two-valued raster, in raster order of their first pixel, with their centres,
// read from array and from distances (kel_distances first, on the raster as it is); then
// kel_offset(v, offset), each hole's entered from the raster it leaves. So one distance transform
// serves both. The raster is left as kel_offset leaves it. Four passes over the raster: runs of
// pixels counted, joined to the touching runs of the row above (union-find with path halving),
// then the regions gathered and their centres found; memory grows with the runs, not the
// pixels. Prints nothing. Fatal, before anything changes: the memory limit for
// the holes' bookkeeping.
std::vector<kel_hole> kel_find_holes(kel_vars *v, float offset);

// What kel_drill_holes added.
struct kel_drilled {
  std::vector<uint32_t> segments;     // index of each hole's drill segment in stored order
  std::vector<kel_order_rule> rules;  // each drill before every closed contour around its centre,
                                      // for kel_order_settings::rules
};

// Appends to v's three-axis path one segment per hole, in the order given: a plunge at its
// centre to -step, back to the surface (z 0), to -2 step, back, ... down to -depth (levels as
// kel_cut_levels takes them), stored so that the writers cut it in that order in direction (as
// theirs: 0 walks a segment from its last point). Each z is the grid's nearest level: call it
// after kel_cut_levels(v, depth, step), whose grid holds every level and 0 exactly. A closed
// contour is a segment of two points or more, the first equal to the last in every value (as
// kel_order_path has it); a drill inside one (even-odd, exact at grid positions) gets a rule to
// be cut before it. A path is started (dof 3) when there is none; the path's current ends on the
// last drill. Prints nothing.
kel_drilled kel_drill_holes(kel_vars *v, const std::vector<kel_hole> &holes, double depth, double step, int direction);

// Tabs on a cut-out: bridges of board left in the deep levels of each board piece's outline.
struct kel_tab_settings {
  int count = 4;        // tabs on each outer contour
  double width = 3;     // mm of board left along the contour: the bridge between the tool's edges
  double height = 0.5;  // mm of board left under each tab
  double tool = 0;      // mm, the tool's diameter, 0 or more: the tool centre's gap is width + tool
  int direction = 1;    // the writers' direction, as kel_order_settings::direction
};

struct kel_tab {
  uint32_t contour;  // the contour's value in kel_levels::group
  int32_t x, y;      // grid position of the gap's centre: a point of the cut over the tab
};

struct kel_tabs {
  std::vector<kel_tab> tabs;          // by contour in stored order, then along each contour
  std::vector<kel_order_rule> rules;  // for kel_order_settings::rules: a contour inside a tabbed
                                      // one before it, with or without the order's nesting
};

// The first setting of s (null: the defaults) outside its range for a cut of depth mm, or none:
// "{count} must be at least 1, not 0", "{width} must be a finite width above 0 mm, not 0",
// "{tool} must be a finite diameter of 0 mm or more, not -1", "{height} must be a finite height above 0 mm and below
// the depth of 1.7 mm, not 2" (the height and the depth taken to the micrometre, as kel_cut_levels takes them; the
// count as %d prints it, the other numbers as %g). Names: the fields' own.
std::optional<kel_setting_fault> kel_check_tab_settings(const kel_tab_settings *s, double depth);

// Leaves tabs in the path kel_cut_levels made (before kel_order_path), its contours told apart by
// levels->group. A contour gets tabs when it is the outline of a board piece: closed (as
// kel_order_path has it) and clockwise with row 0 at the top, as the tracer follows the outer
// boundary of a region (a hole's contour runs the other way). On the innermost such outline of a
// piece, count gaps of width + tool mm (the tool centre's, so that width mm of board stays between
// the tool's edges) are spaced evenly by length (as many as leave a gap's width between them), each
// moved within its share of the contour to the nearest point where it lies on one straight stretch
// of the polyline, else left at its even place; an outline around exactly one other (the next pass
// out) takes that one's tabs at its points nearest to them, so the bridges line up. Each level
// deeper than -(depth - height) stays one closed segment from the contour's first point round to it
// again, the gaps' ends (points on the grid; on a straight stretch the end is the one near it that
// makes the gap nearest its length from its start) and centres added: at each gap's start the tool
// goes straight up to -(depth - height), cuts across the gap there and goes straight down at its
// end, never higher inside the segment. Its points differ from the levels above, so kel_order_path
// cuts the contour's group as stored, entered at its first point, as the writers go round a closed
// segment in either direction. The z grid's step becomes the greatest common divisor of its old
// step and height, taken to the micrometre, and every z index is rescaled, so the tab level is a
// whole grid level. Returns the tabs and the order rules. A null settings takes the defaults.
// Prints nothing. Fatal, before anything changes: "kel: oops -- tabs: the path is not the levels
// kel_cut_levels makes: %s" for a path other than kel_cut_levels' (dof 3, one group value per
// segment, a grid of 2 x 2 positions at least, its z grid from zmin = -dz in whole micrometre
// steps), with what it lacks: "there is no path", "axis values per point: 2, not 3", "there are no
// groups" (null levels), "group values: 3 for 4 segments", "grid: nx 1, ny 5", "z grid: nz 4, dz
// 1.7 mm, zmin -1.5 mm"; then kel_check_tab_settings's fault at the path's depth dz as "kel: oops
// -- tabs: LINE" (kel_fault_line, the fields' own names).
kel_tabs kel_cut_tabs(kel_vars *v, kel_levels *levels, const kel_tab_settings *settings);

// A part from a height raster: the rough and the finish of a mesh's height map.
enum kel_part_direction : int { kel_part_x = 1, kel_part_y = 2, kel_part_xy = 3 };

// Settings of kel_part: lengths in mm, z 0 the stock's top.
struct kel_part_settings {
  double stock_top = 0;                         // the stock's top over the part's top (the part's top at -stock_top)
  double rough_tool = 3.175;                    // flat end mill of the rough, diameter
  double step = 1;                              // depth of each rough level
  double allowance = 0.2;                       // stock the rough leaves over the part and beside its walls
  double stepover = 0.5;                        // rough contours' spacing, fraction of the rough tool, above 0 up to 1
  double finish_tool = 1.5875;                  // finishing tool, diameter
  kel_tool_shape finish_shape = kel_tool_ball;  // or kel_tool_flat
  kel_part_direction finish_direction = kel_part_x;  // finishing lines along x, y or both (x first)
  double finish_stepover = 0.15875;  // spacing of the finishing lines, taken to whole pixels (at least one)
  double tolerance = 0.01;           // finishing lines thinned to this in z (never below the surface)
  double z_unit = 0.001;             // the z grid's step: every level and tip height is a whole unit
  bool rough = true, finish = true;  // the phases made
  // The rest rough, made with both phases: where the rough leaves more than rest_depth (0: a
  // third of the finishing tool's diameter) over the part, a flat mill of rest_tool (0: the
  // finishing tool's diameter) clears it first, at the rough's levels.
  bool rest = true;
  double rest_depth = 0;
  double rest_tool = 0;
  double floor = 0;  // web left under the part: the rough, rest and finish stop this far over its floor
  // Bridges holding the part: tabs strips tab_width mm wide, from the part's outline out to the
  // padded raster's edge, tab_height mm over the floor, spread evenly by angle around the part.
  int tabs = 0;
  double tab_width = 3, tab_height = 0.5;
};

// What kel_part made. Segments are counted in the path's stored order (0 its first).
struct kel_part_plan {
  uint32_t pad = 0;                             // pixels added on every side of the height raster
  double pixel[2] = {0, 0};                     // mm per pixel in x and y: dx / (nx - 1), dy / (ny - 1)
  std::vector<double> levels;                   // the rough's levels, mm, from the top down
  double step = 0;                              // mm between the rough's levels, as taken
  uint32_t finish_first = 0, finish_count = 0;  // the finishing segments
  uint32_t rest_first = 0, rest_count = 0;      // the rest rough's segments, after the finish's
  uint32_t rough_first = 0, rough_count = 0;    // the rough's segments, after the rest's
  std::vector<double> rest_levels;              // the levels the rest cuts, mm, from the top down
  double rest_tool = 0, rest_depth = 0;         // mm: the rest's flat mill and the depth it leaves, as taken
  uint32_t line_pixels = 0;                     // finishing lines' spacing, pixels (the x lines' when any)
  // One value per segment in stored order: the stage in which the writers must meet it, 0 first
  // (the rough's levels from the top, each level's passes from the farthest out, then the finish's
  // x lines and its y lines). Segments of one stage may be cut in any order.
  std::vector<uint32_t> stage;
  double bottom = 0;   // mm: the lowest surface (the raster's zmin), z of the floor
  double floor = 0;    // mm: z of the web's top (bottom + the floor setting), below which nothing cuts
  uint32_t tabs = 0;   // the tabs left (those whose strip meets the part)
  double tab_top = 0;  // mm: z of the tabs' top
};

// The first setting of s outside its range, in the order of the fields, or none: "{stock_top}
// must be a finite height of at least 0 mm, not -1", "{step} must be a finite step above 0 mm, not
// 0", "{stepover} must be above 0 and at most 1, not 1.5", "{finish_shape} must be flat (0) or
// ball (1), not 2", ..., "{rest_depth} must be a finite depth of at least 0 mm (0: a third of the
// finishing tool), not -1", "{rest_tool} must be a finite diameter of at least 0 mm (0: the
// finishing tool's), not -1", "{floor} must be a finite thickness of at least 0 mm, not -1",
// "{tabs} must be from 0 to 64, not -1", "{tab_width} must be a finite width above 0 mm, not 0",
// "{tab_height} must be a finite height above 0 mm, not 0", "no
// phase to make ({rough} and {finish} both off)". Names: the fields'.
std::optional<kel_setting_fault> kel_check_part(const kel_part_settings *s);

// Rough and finish of the part whose height map v holds (as kel_mesh_heights leaves it: heights
// zmin + dz x sample / full scale, 0 the floor under the part, each pixel for its square).
// The raster is padded with floor
// by pad pixels on every side (the rough tool's radius and allowance and six pixels, or the
// finishing tool's radius and two, the larger), so that the tool reaches the stock around the
// part down to its floor. The part's top is put at z -stock_top, its floor at -(dz + stock_top).
// Footprints are in pixels of the smaller of the two pixel sizes, so never smaller than the tool.
// Rough: the flat compensation (kel_compensate_cells, as every phase's) of the rough tool's
// radius plus the allowance; levels of step
// (taken to whole z units, at least one) from the top down, the last one at the larger of the
// allowance and floor over the part's floor (taken up to a whole unit when it falls between), and
// one at the allowance over every flat between (taken up likewise): a height of the compensated
// surface held by as many pixels as the tool is wide (at least 4) that have three of their four
// neighbours at that very height. At each level the region where the compensated surface lies
// at least allowance below the level is cleared by closed contours (kel_distances, kel_offset,
// kel_vectorize at a quarter pixel's tolerance): its outline on its outermost pixels (traced as a
// region's outline and reversed, so that it runs as the offsets do, and a strip too narrow for
// any offset is cut), then offsets 1 + k x stepover x rough_tool pixels (k from 1) from what it
// may not touch (the raster's outer ring too). Each level's contours are cut from the one
// farthest from what it may not touch (the middle of the pocket) to the nearest, the levels from
// the top down. The tool's moves keep three quarters of a pixel off the pixels it may not take
// and reach within a quarter pixel of every one it may.
// Rest (with rough, finish and rest set): a flat mill of rest_tool (0: finish_tool) clears,
// at the rough's levels and at the flats of its own compensation (radius and allowance), the
// pixels its reach covers, that the rough's reach (its radius and a quarter pixel) did not come
// near at that level, and that the rough left more than rest_depth (0: finish_tool / 3) over the
// part (the rough, and the rest's levels above, taken as cutting a pixel and a quarter short of
// their radius); its centres are those within its radius and a pixel of those pixels where it
// fits with the allowance, cleared as a rough level is at stepover x rest_tool.
// Finish: the compensation of the finishing tool (ball or flat) by kel_compensate_cells, so
// that no move between grid points comes below the pixels' squares; lines along rows (x) or columns
// (y) every line_pixels pixels, the first and the last row or column included, joined at the
// raster's edge into one zigzag segment per direction; along each, tip heights rounded up to
// the z grid and thinned to tolerance: between two kept points the straight move never lies
// below the compensated surface, nor more than tolerance above the rounded-up tip heights, at
// any pixel.
// floor: the finish's tip heights never go below floor over the part's floor (plan.floor).
// Tabs: on rays from the centre of the part's footprint (the pixels over the floor, sample above
// 0) at angles 360 / tabs degrees apart, the first along +x, the padded heights within tab_width / 2
// of the ray, from a pixel inside the footprint's farthest pixel on that strip out to the raster's
// edge, are raised to tab_height over the floor (the full scale at most), so that every phase
// keeps off them; plan.tabs counts the strips that meet the footprint. v's array holds them.
// Writers cut from the last segment back: the path stores the finish first, then the rest's and
// then the rough's levels deepest first, so the rough is cut first, top level first, then the
// rest likewise, then the finish. v becomes the padded grid
// (nx, ny, dx, dy, xmin, ymin moved by pad pixels; array the padded heights) with z levels of
// z_unit from zmin = -(whole units covering dz + stock_top) to 0 (nz, dz, zmin), and a new
// three-axis path. The distance transform prints its progress text. Fatal, before anything
// changes: kel_check_part's fault as "kel: oops -- part job: LINE", "kel: oops -- part job needs a height raster of at
// least 2 x 2 pixels, not %u x %u", "kel: oops -- part job: the height raster spans %g x %g mm from %g, %g and %g mm
// from %g: give finite sizes above 0" (dx, dy, xmin, ymin, dz, zmin: pixels of a finite size above 0, finite
// heights), "kel: oops -- part job: the part's depth and the stock's top, %g mm, is more than 2147483647 z units of
// %g mm", "kel: oops -- part job: %g rough levels over %u x %u pixels are too many: give a larger --step or a lower
// resolution" (more than a million, or more than 10^13 pixels in all), "kel: oops -- part job: the tools reach %g
// pixels around the part, more than 1048576: give a lower resolution", "kel: oops -- part job: %g x %g pixels with
// the room around the part, more than 2147483647: give a lower resolution", and the memory limit for every raster
// it makes ("the part job on %u x %u pixels", the padded size); then kel_compensate_cells's. Contours are never nearer
// than a pixel and finishing lines never further apart than the raster, whatever the settings.
kel_part_plan kel_part(kel_vars *v, const kel_part_settings *s);

// ---------------------------------------------------------------------------------------------
// Whole jobs: what the kel command runs, one call each
// ---------------------------------------------------------------------------------------------

// Reads a board image: a PNG of any type (kel_read_image), an SVG drawing (kel_read_svg), told
// apart by the extension (.png; .svg, .svgz, in any case) or else by the first bytes, or a Gerber
// layer (kel_is_gerber) on its own box: kel_read_gerber (255 and 0 swapped when its X2 file
// polarity is Negative: what it draws is where the material is absent), or for an outline layer (X2 file
// function Profile) the board's interior on the board's box (kel_read_outline at 0.01 mm,
// kel_outline_raster), so a cut-out takes the outline layer; dpi and over_white as those readers
// take them (dpi 0 is 1000 for Gerber). Prints the reader's report. Returns true for a drawing or
// a Gerber layer. Fatal: "kel: oops -- can't open %s", "kel: oops -- can't read %s: not a PNG
// image or an SVG drawing", then the reader's.
bool kel_read_artwork(kel_vars *v, const char *name, float dpi, int over_white);

// The notices on the copper of a two-valued raster read from name: no copper (for a board's
// interior, "no board"), or copper over most of it or framing it, with a hint on --invert (on
// light or dark copper, or with transparent, on painted or transparent copper); a pixel large
// against the tool diameter (mm), with the resolution to export at (or to give as --dpi, for a
// drawing). A board's interior (board, a cut-out's image) covers most of its image by nature and
// gets no notice for it; nor does light copper drilled dark: more dark dots (under a 3 mm disc,
// away from the border) inside the copper than light dots inside the rest.
void kel_copper_notices(const kel_vars *v, const char *name, bool invert, float tool, bool drawing, bool board,
                        bool transparent = false);

// A job of one tool among several (kel_write_tool_jobs).
struct kel_tool_job {
  kel_vars *v = nullptr;  // the job's path and grid
  std::string tool;       // what the tool is: "3.175 mm flat end mill"
  int number = 1;         // its T number for G-code, from 1 to 99999
  std::string name;       // the suffix of its own file, where each tool has one: "rough"
  std::string setup;      // how the operator zeroes the tool once it is in; may be empty
};

// The file of the job named name in output: "part.rml" and "rough" give "part-rough.rml" (the
// name before the last extension, or at the end of a name without one).
std::string kel_tool_job_file(const std::string &output, const std::string &name);

// Writes the jobs, in order, as m takes them, each as kel_write_machine_file writes one job
// (speed mm/s, direction, travel height z_up mm): for G-code one program, output, with a tool
// change wherever the tool number changes (kel_write_gcode_tools, the changer as m's
// tool_changer); for RML, which has no tool change, one file for each job, named
// kel_tool_job_file(output, name), or output itself for a single job. Returns the files written,
// in order, and prints each writer's report. Each file is written whole or not at all; the
// jobs' files are written one after another. Fatal: "kel: oops -- no tool's job to write to %s"
// for no job; for RML of several jobs "kel: oops -- the NAME takes one file for each of the N
// tools: name an output file, not -" and "kel: oops -- the jobs of several tools need names of
// their own, not "NAME"" for a name that is empty or repeated; then the writers'.
std::vector<std::string> kel_write_tool_jobs(const kel_tool_job *jobs, size_t count, const std::string &output,
                                             const kel_machine *m, double speed, int direction, double z_up);

// Writes v's path as kel mill writes every job: in m's dialect (kel_write_rml_mapped at m's units,
// or kel_write_gcode with m's spindle, dwell, start and end texts, clearance and line length, feed
// speed x 60 and plunge the slower of speed and m's plunge x 60, and where m takes arcs an arc
// tolerance of kel_gcode_arc_tolerance(v)), on the true row placement, with the writer's report.
void kel_write_machine_file(kel_vars *v, const char *name, const kel_machine *m, double speed, int direction,
                            double z_up);

// Writes output, a colour picture of job's path (cut in direction) over the artwork read as
// kel_read_artwork reads it with dpi and invert, or over a black raster of the path's grid when
// artwork is null or empty: kel_overlay_job with drawing (the tool's width, places circled), or
// with drawing null kel_overlay_path with cuts 3 pixels wide; kel_write_png_rgb's report.
void kel_write_job_preview(const kel_vars *job, const char *artwork, float dpi, bool invert, int direction,
                           const char *output, const kel_overlay_settings *drawing);

// Offset contours pass by pass on v's two-valued raster after kel_distances: pass k (from 0)
// offsets by offset(k) mm (kel_offset), marks directions and appends its contours, thinned to
// error pixels at level z, to v's path. The passes end after passes of them (0: no limit), or at
// the first that leaves no empty pixel or traces nothing (so a raster that fills ends them).
// When pass_of_segment is not null, it gets the pass of each segment appended. With smooth, each
// pass's contours are kel_smooth_contours's at offset(k) with a tolerance of *smooth mm (the
// passes end alike), around the interior the raster held at the call: the path's points then lie
// on the grid of kel_smooth_steps positions per pixel (with arcs, kel_smooth_contours's arcs).
// Returns the passes that traced a contour.
// Prints nothing.
int kel_offset_passes(kel_vars *v, int passes, const std::function<float(int pass)> &offset, float error, int z,
                      std::vector<int> *pass_of_segment = nullptr, std::optional<float> smooth = std::nullopt,
                      bool arcs = false);

// Settings of the isolation job: a board image to contours around its copper (or a cut-out
// around its board, with depth), as kel trace and kel mill make them.
struct kel_isolate_settings {
  std::string input;                 // PNG or SVG image; or a .path file, whose contours are taken as they are
  std::string holes;                 // an image of the board's holes (black) of the input's size, or empty
  float threshold = 0.5f;            // copper at or above this fraction of full scale, 0 to 1 (opaque images)
  bool invert = false;               // copper darker than the board, or the transparent part of an image
  float dpi = 0;                     // pixels per inch when above 0 (a PNG's own, else 1000)
  float tool = 0.4f;                 // tool diameter, mm, above 0
  std::optional<float> offset;       // first offset, mm; default half the tool (and half a pixel with pixel contours)
  int passes = 1;                    // at most this many passes, 1 or more; 0 until none is left
  float overlap = 0.5f;              // fraction of the tool shared by neighbouring passes, [0, 1)
  std::optional<float> error;        // contour tolerance, pixels (default 1 with pixel contours)
  std::optional<float> tolerance;    // contour tolerance, mm, converted at the image's pixels per mm
  bool three_axes = false;           // a three-axis path (z 0) instead of two (kel trace)
  std::optional<double> depth;       // a cut in levels down to this many mm (a cut-out)
  std::optional<double> step;        // mm per level of the depth; default the whole depth
  bool drill = false;                // with depth: a pecked plunge at each hole the tool cannot enter
  std::optional<int> tabs;           // with depth: tabs on each board piece's outline
  std::optional<double> tab_width;   // mm of board left along the outline between the tool's edges (default 3)
  std::optional<double> tab_height;  // mm of board left under each tab (default 0.5)
  bool order = true;                 // segments reordered for short travel (kel_order_path), else as traced
  std::optional<float> min_feature;  // mm: smaller copper regions and holes are dropped (default a tenth of the tool)
  // "smooth" (the default): kel_smooth_contours's, at a first offset of half the tool by default and
  // a tolerance (mm) of 0.01 by default (error pixels converted), at most a quarter of the tool;
  // "pixel": the pixel tracer's contours (kel_directions, kel_vectorize)
  std::string contours = "smooth";
  // With smooth: the contours for a machine that takes arcs (kel_smooth_contours with arcs); the
  // mill job sets it from its machine file's arcs (a G-code machine's), whatever is given here.
  bool arcs = false;
};

// Reads s->input (kel_read_artwork over black, and again over white with the second report and
// notices dropped) and makes it two-valued. Where the two reads differ anywhere, the image has
// transparency: a pixel of at least half opacity is copper whatever its colour (with invert, the
// rest is); otherwise the grey levels, mirrored over full scale with invert, are copper at or
// above threshold (kel_threshold). The board is left only where the holes image (read alike) has
// it too; copper regions (joined through corners) and holes (background regions, joined through
// sides, that do not reach the image's edge) of fewer pixels than a disc of min_feature mm (a
// tenth of the tool by default) become what surrounds them, counted in specks (copper, holes)
// when it is not null; then kel_copper_notices (a board's interior when depth is set). Fatal: the
// reader's, "kel: oops -- holes image %s is %u x %u pixels, %s %u x %u: give images of one
// size", the memory limit for the regions, and, with no copper left, "kel: oops -- %s has no
// copper to isolate" ("%s has no board to cut out" when depth is set).
void kel_read_copper(kel_vars *v, const kel_isolate_settings *s, uint64_t specks[2] = nullptr);

// The first setting of s outside its range, in the order listed, or none: "{threshold} must be
// from 0 to 1, not 2", "{tool} must be a finite diameter above 0 mm, not 0", "{contours} must be
// pixel or smooth, not round", "{min_feature} must
// be a finite size of at least 0 mm, not -1", "{step} divides the
// cut of {depth}: give {depth}", "{drill} plunges to {depth}: give {depth}", the tabs' ranges
// (kel_check_tab_settings) and "{tabs} leaves bridges in the cut of {depth}: give {depth}".
// Names: the fields' own ("tab_width"). A .path input takes no holes and no drill.
std::optional<kel_setting_fault> kel_check_isolate(const kel_isolate_settings *s);

// What kel_isolate made.
struct kel_isolation {
  kel_vars job;                       // the contours on the image's grid (padded for a cut-out)
  bool path_file = false;             // the input was a .path file
  int passes = 0;                     // passes that traced a contour (0 for a .path)
  std::vector<uint32_t> group;        // with depth: each segment's contour, for kel_order_settings::group
  double shift[2] = {0, 0};           // mm of the grid's origin from the image's lower left corner
  uint32_t image[2] = {0, 0};         // the image's size, pixels
  double pixel[2] = {0, 0};           // mm per pixel of the image, as read
  uint64_t specks[2] = {0, 0};        // copper regions and holes dropped as smaller than min_feature
  std::vector<kel_hole> holes;        // the board's holes, on the grid
  kel_drilled drilled;                // with drill: the drill segments and their order rules
  kel_tabs tabs;                      // with tabs: the tabs left
  std::vector<kel_order_rule> rules;  // the tabs' and the drills' order rules together
  kel_vars copper;                    // an image's traces: its two-valued copper as read (empty otherwise)
  int steps = 1;                      // grid positions per pixel of job (and of the holes' centres):
                                      // kel_smooth_steps for smooth contours
};

// The isolation job without its order: reads the copper (kel_read_copper: painted pixels of a
// transparent image, or levels against the threshold; the holes image's holes punched; specks
// dropped; the copper notices); pads a cut-out's raster (by its outermost contour's reach and two
// pixels, the pixels' spacing kept), and the traces' raster by the first contour's reach and two
// pixels when copper lies that near the image's edge (shift: how far the grid's origin moved, the
// image keeping its place in mm); one kel_distances, kel_find_holes at the first offset, kel_offset_passes;
// then a two-axis path (or three with three_axes and no depth), cut in levels with depth
// (kel_cut_levels), tabs (kel_cut_tabs, for direction) and drills (kel_drill_holes, direction).
// A .path input is read (kel_read_path) and cut in levels with depth. Prints the readers'
// reports and notices. Fatal: kel_check_isolate's fault as "kel: oops -- isolation: LINE",
// "kel: oops -- holes image %s is %u x %u pixels, %s %u x %u: give images of one size", "kel:
// oops -- --depth cuts the contours of a two-axis path, and %s is not one", "kel: oops -- %s has
// no copper to isolate" ("has no board to cut out" with depth), then the operations'.
kel_isolation kel_isolate(const kel_isolate_settings *s, kel_cut_direction direction);

// Orders job's path for short travel with its groups and rules (kel_order_path), for direction.
kel_order_travel kel_order_isolation(kel_isolation *job, kel_cut_direction direction);

// The report line of the holes of job that the tool cannot enter (without indent and line end),
// each centre at at(hole) in mm; empty when there are none: "3 holes narrower than the 0.4 mm tool
// are not cut: at (16.88, 15.41) mm, ..." ("are drilled" with drill).
std::string kel_holes_line(const kel_isolation &job, const kel_isolate_settings &s,
                           const std::function<void(const kel_hole &, double mm[2])> &at);
// The report line of the tabs, each centre at the machine coordinates of v's grid in units per
// mm (true row placement): "tabs: 4 on 1 contour, at (5.00, 9.00), ... mm".
std::string kel_tabs_line(const kel_tabs &tabs, const kel_vars &v, double units);
// The report line of the specks kel_isolate dropped (without indent and line end), empty when
// none was: "specks: 3 copper and 1 hole smaller than 0.04 mm dropped" ("board" with depth).
std::string kel_specks_line(const kel_isolation &job, const kel_isolate_settings &s);

// A place where the material a traces job leaves uncut joins two copper regions that the image
// shows apart (8-connected regions, numbered by their first pixel in raster order).
struct kel_joined_net {
  int32_t column = 0, row = 0;  // the place on the job's grid (row 0 at the top): halfway between
                                // the two regions' nearest pixels, rounded down
  double x = 0, y = 0;          // the same in the job grid's mm (rows placed as kel_trace places holes)
  double gap = 0;               // mm between the two regions' nearest pixels (edge to edge)
  double tool = 0;              // mm: a tool below this diameter keeps them apart (at the default
                                // first offset, half a pixel beyond its radius): gap less a pixel
  uint32_t regions[2] = {0, 0};
};

// The places where the job's cuts leave copper regions of copper (a two-valued raster: interior is
// copper) joined: what stays is the copper and every pixel within the first offset of it (offset
// mm, as kel_offset takes it; default half the tool and half a pixel) whose centre lies farther
// than tool / 2 mm from every cut of job's path (its segments' points joined by straight lines,
// on a grid holding copper's, centred). Two copper regions are joined where one piece of what stays
// holds both; each pair of regions so joined is given once, at its narrowest place, in order of the
// pairs' regions. Exact: nearest copper pixels by an exact Euclidean transform, the cuts swept
// as exact discs and bands. Fatal: the memory limit ("the joined-net check of %u x %u pixels").
std::vector<kel_joined_net> kel_joined_nets(const kel_vars *copper, const kel_vars *job, double tool,
                                            std::optional<double> offset = std::nullopt);
// The report line of joined (without indent and line end), each place at at(place) in mm; empty
// when there are none: "2 places where copper is closer than the 0.4 mm tool stay joined: at
// (12.40, 3.10) mm, (30.02, 8.75) mm; a tool of 0.25 mm or less would isolate them" (the largest
// whole hundredth of a mm below every place's tool).
std::string kel_joined_nets_line(const std::vector<kel_joined_net> &joined, double tool,
                                 const std::function<void(const kel_joined_net &, double mm[2])> &at);
// kel_joined_nets after the cuts of count jobs, jobs[k] cut by a tool of tools[k] mm (each job's
// grid holding copper's, centred, as kel_joined_nets takes one): what stays is the copper and the
// material within the first offset of the first tool (offset as kel_joined_nets's) that no tool
// removes. The places lie on the first job's grid. Fatal: kel_joined_nets's.
std::vector<kel_joined_net> kel_joined_nets_of(const kel_vars *copper, const kel_vars *const *jobs, const double *tools,
                                               size_t count, std::optional<double> offset = std::nullopt);
// Where job's cuts of tool mm leave work to a finer tool, on copper's grid (one value per pixel,
// rows from the top, 1 inside): every pixel within reach mm of a place of joined (on job's grid)
// or of an uncut pixel between two copper regions closer than the tool: its centre farther than
// tool / 2 mm from every cut and within tool / 2 mm and a pixel of its nearest copper, whose
// region differs from a side neighbour's nearest copper's. Empty when there is no such place.
// Fatal: the memory limit ("the joined-net check of %u x %u pixels").
std::vector<uint8_t> kel_unreached_copper(const kel_vars *copper, const kel_vars *job, double tool,
                                          const std::vector<kel_joined_net> &joined, double reach);
// The finer tool's isolation of a traces job: s's isolation (kel_isolate, its reports and
// notices silenced) with the tool fine mm wide, its default first offset and one pass, dropping
// the specks main dropped (min_feature as main's); its path keeps only the runs of points inside
// kel_unreached_copper(main's copper, main's job, s->tool, joined, s->tool), each with the point
// before and after it, so that it cuts only where the main tool left copper joined or could not
// reach between two nets. Its path is empty when nothing is left to it. Fatal: kel_isolate's.
kel_isolation kel_fine_isolation(const kel_isolate_settings *s, const kel_isolation &main,
                                 const std::vector<kel_joined_net> &joined, double fine, kel_cut_direction direction);

// kel trace: the isolation job ordered for climb (when s->order), written as a .path (dof 2, or 3
// with three_axes or depth) with kel_write_path's report, then "   passes: N, until no contour was
// left" (passes 0), the holes line, the tabs line and "   travel: %.1f mm in the stored order,
// %.1f mm ordered" (in the grid's mm). Fatal: "kel: oops -- can't write %s: it is the input file"
// before anything is read, then kel_isolate's and the writer's.
void kel_trace(const kel_isolate_settings *s, const char *output);

// What a job does at the machine coordinates written, in mm: the counts of the machine file's
// commands and the lengths of its moves.
struct kel_job_figures {
  unsigned long segments = 0, points = 0;  // times the tool goes down; points cut
  double cutting = 0, travel = 0;          // with the tool down (along z too); up, between segments
  double down = 0, up = 0;                 // from the travel height to each segment's first point; back up
};

struct kel_job_measure {
  std::vector<kel_job_figures> phases;  // one per phase (one without phases)
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};  // extent
  bool complete = true;  // false when a point has no machine coordinates: measured up to it
};

// Measures v's path in the order the writers cut it (kel::visit_job: the last segment first,
// points in direction) at the coordinates the writers write (units per mm, the true row
// placement; a two-axis path at zmin, written), the tool rising to z_up between segments. With phase (one
// value per segment in stored order, below phases), each segment's figures and the move to it
// (travel, and the rise before it) count to its phase, the last rise to the last segment's.
// A grid below 2 x 2 or a dof other than 2 or 3 is not complete. Prints nothing.
kel_job_measure kel_measure_job(const kel_vars *v, kel_cut_direction direction, double units, double z_up,
                                const std::vector<uint32_t> *phase = nullptr, uint32_t phases = 1);

// Removes from each segment of v's path every point that maps to the same machine coordinates
// (units per mm, the true row placement, as kel_measure_job and the writers map them; x and y
// for a two-axis path) as the point before it, so that no move of a machine file repeats the
// one before; each segment's first point stays, and a point that does not map is kept for the
// writers to refuse. kel mill does this before it measures and writes a machine file (tolvar's
// files keep every point). Returns the number of points removed. Prints nothing.
unsigned long kel_drop_repeated_points(kel_vars *v, double units);

// The estimated seconds of figures on machine m at speed mm/s: every move at the cutting speed,
// or, where the machine has a rapid speed, travel and rises at it and descents at the plunge
// speed where that is slower (G-code; RML plunges at the cutting speed).
double kel_job_seconds(const kel_job_figures &f, const kel_machine &m, double speed);
// "600 s (10 min 00 s)"; and "600 s (10 min 00 s) at 4.0 mm/s[, rapids at 25.0 mm/s]".
std::string kel_duration(double seconds);
std::string kel_time_text(double seconds, double speed, double rapid);

// The origin, as "X,Y" with at most three decimals, at which the job at v (measured as j) lies in
// m's work area: each axis that leaves it moved by the least that brings it in, checked where it
// would be written. pad: how far v's grid origin lies from the job's origin. Empty when the job is
// larger than the area.
std::string kel_fitting_origin(kel_vars v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                               const double pad[2]);

// Settings of the part job: a mesh roughed and finished (kel mill part.stl).
struct kel_part_job_settings {
  float resolution = 20;                  // pixels per mm of the height map, above 0
  char view = 'z';                        // x, y, z from the positive side, X, Y, Z from the negative
  float scale = 1;                        // mm per mesh unit, above 0
  kel_part_settings plan;                 // the rough and the finish (z_unit set from the machine)
  std::optional<double> finish_stepover;  // default a tenth of the finishing tool
  std::string surface;                    // the finished surface as a 16-bit height map (PNG), when not empty
  // The block the part is cut from, mm: x, y and thickness, at least the part's box with its
  // stock top (default: the box and stock_margin on each side, as thick as the part and its
  // stock top). The part lies centred in it in x and y, the block's front left corner at the
  // job's origin and its top at z 0.
  std::optional<std::array<double, 3>> stock;
  std::optional<double> stock_margin;  // mm of stock around the part on each side, when stock is not
                                       // given (default: the rough's reach and its tool, in whole mm)
  std::optional<double> flute;         // the tools' cutting length, mm: no cut deeper below the stock's top
};

// Settings of kel mill: an image, a .path or a mesh to the machine's file.
struct kel_mill_settings {
  kel_isolate_settings isolate;  // input and the image job's settings (step and tolerance a mesh's too)
  kel_part_job_settings part;    // a mesh's
  std::string output;            // .rml or G-code's .nc, .ngc, .gcode, .tap by the machine; .path; "-" stdout
  kel_machine machine;           // kel_find_machine's
  float speed = 4;               // mm/s
  std::optional<double> zmin;    // cut depth, mm; an image's default -0.1, a .path's its own
  std::optional<float> z_up;     // travel height, mm; default the machine's
  kel_cut_direction direction = kel_climb;
  std::optional<std::array<double, 2>> origin;  // the job's lower left corner, mm (default 0,0 or the file's)
  bool force = false;                           // write past the machine's limits but speed, with a notice
  std::string preview;                          // a colour picture of the job (PNG), when not empty
  bool strict = false;                          // refuse an image's traces that leave copper regions joined
  std::optional<kel_tool> bit;  // a tool file's tool, set with kel_use_tool (isolate.tool is its cut width)
  std::optional<double> width;  // a V-bit's cut width asked, mm: kel_use_tool sets zmin from it
  // An image's traces: a finer tool (T2) that cuts only where the main tool leaves copper joined
  // or unreached (kel_fine_isolation), set with kel_use_fine_tool; fine_width its cut width, mm.
  std::optional<kel_tool> fine_tool;
  double fine_width = 0;
};

// A mesh file: a name ending in .stl in any case, which kel_mill roughs and finishes as a part.
bool kel_is_mesh_file(const char *name);

// The first setting of s outside its range or in conflict, as kel_check_isolate (and for a mesh
// the part's: "{view} must be one of x, X, y, Y, z, Z", "{stock_top} must be ...", "{error} is in
// pixels of an image: give {tolerance} (mm) for a mesh", "{stock} must be three finite lengths
// above 0 mm, not 0", "{stock_margin} must be a finite length of at least 0 mm, not -1",
// "{stock_margin} sizes a stock of its own: give {stock} or {stock_margin}", "{flute} must be a
// finite length above 0 mm, not 0"); a width without a V-bit: "{width} sets the depth of a V-bit's
// cut: give a V-bit as {tool}"; names as the fields' own ("z_up",
// "stock_top", "zmin"). The speed: "{speed} must be a finite speed above 0 mm/s, not 0", and for
// RML "{speed} 0.04 mm/s is written as 0.0 mm/s, which stalls the machine". A travel height at
// or below the surface: "{z_up} 0 mm runs rapids at the work surface: give a height above 0"
// ("below" for one under 0). A fine tool: "{fine_tool} isolates the traces of an image, and
// X is not one", "{fine_tool} isolates traces, not a cut-out of {depth}", "{fine_tool} writes a
// machine file of two tools, not the .path X", "{fine_tool} the 0.8 mm flat end mill cuts 0.8
// mm wide, no finer than the 0.8 mm of {tool}: give a finer tool".
std::optional<kel_setting_fault> kel_check_mill(const kel_mill_settings *s);

// Takes a tool file's tool t for the job of s (after s->machine, zmin, isolate.depth and width
// are set): bit t; the isolation's tool (isolate.tool) its cut width at the job's depth
// (kel_tool_width at -zmin as written, at isolate.depth for a cut-out, at 0.1 mm by default; to
// the thousandth of a mm), so that the
// offsets and the preview follow it. With width (a V-bit only) the depth is the one that cuts it,
// (width - tip) / (2 tan(angle / 2)), in whole units of the machine (nearest), and zmin is set to
// it as written. The feeds: the tool's speed replaces s->speed unless keep_speed (the user gave
// one), no faster than the machine's fastest (nor, for RML, its plunge); for G-code its plunge
// the machine's, no faster than it, and its rpm the machine's spindle (RML plunges at the cutting
// speed and has no spindle speed). A mesh's part.flute is the tool's flute length
// when not given. Faults (names as the fields'): "{tool} the 0.8 mm drill drills holes: give an
// end mill or a V-bit", "{width} must be a finite width above 0 mm, not 0", "{width} and {zmin}
// both set the cut depth: give one of them" (also {depth}), "{width} 0.05 mm is narrower than the
// 0.1 mm tip of the 0.1 mm 30-degree V-bit", "{width} 0.1 mm takes no depth of the 0.1 mm
// 30-degree V-bit on the GRBL router (0.001 mm a unit): ask a wider cut", "{width} 0.2 mm is not
// cut within a unit by the 0.1 mm 150-degree V-bit on the ...: a unit deeper or shallower cuts
// 0.1746 or 0.2492 mm" (for an angle over 90 degrees, whose width grows by more than a unit a
// unit), "{width} 4 mm takes a cut
// 14.5 mm deep, and the 0.1 mm 20-degree V-bit cuts at most 8.72 mm deep (3.175 mm wide)"; s is
// left as it was on a fault.
std::optional<kel_setting_fault> kel_use_tool(kel_mill_settings *s, const kel_tool &t, bool keep_speed);
// Takes t as the finer tool of s's traces (after kel_use_tool and the depth are set): fine_tool
// t, fine_width its cut width at the job's depth as kel_use_tool takes the main tool's. Faults:
// "{fine_tool} must be a finite diameter above 0 mm, not 0", "{fine_tool} the 0.8 mm drill drills
// holes: give an end mill or a V-bit"; s is left as it was on a fault.
std::optional<kel_setting_fault> kel_use_fine_tool(kel_mill_settings *s, const kel_tool &t);
// The report line of s's tool file's tool (without indent and line end), empty without one:
// "tool: 0.4 mm flat end mill", "tool: 0.1 mm 30-degree V-bit, cut 0.20 mm wide at 0.187 mm deep".
std::string kel_tool_line(const kel_mill_settings &s);

// What kel_mill wrote, for a report over several jobs (kel_board).
struct kel_mill_result {
  std::string output;
  kel_job_figures figures;             // the whole job
  double seconds = 0;                  // estimated
  int passes = 0;                      // passes that traced a contour (0 for a .path or a mesh)
  std::vector<std::string> lines;      // the job's further report lines (holes, tabs, joined copper), without indent
  std::vector<kel_joined_net> joined;  // an image's traces: where copper regions stay joined
};

// kel mill: the job of s (kel_isolate then kel_order_isolation at the origin for an image or a
// .path, the part job for a mesh), checked against the machine (speeds and travel height before
// anything is read, the cut depth as written at the machine's unit, then the work area, with the
// origin that would fit, and the z travel; each refused, or with force passed with a notice "kel:
// WHAT; writing anyway (--force)", but for a speed above the machine file's, refused even then),
// written in the machine's dialect on the true row placement, and its one report ("wrote %s for
// the %s (%g mm per unit)" or "(G-code, mm)", segments and points, cutting and travel, extent,
// estimated time, passes, holes, joined copper (kel_joined_nets_line, for an image's traces
// without depth), tabs, travel, preview; a mesh's phases). Fatal: kel_check_mill's fault as "kel:
// oops -- mill: LINE", an output name that is not the machine's dialect or .path ("kel: oops --
// o.rml is an RML name, but the GRBL router speaks G-code: name it o.nc, or choose an RML
// machine"), a preview that is the output, an output that is an input, the machine's limits,
// with strict the joined copper's line ("kel: oops -- 1 place where copper is closer ...", before
// anything is written), then the operations'. With "-" (output or preview) the reports go to the
// messages stream when they would go to stdout.
// With fine_tool, an image's traces add the fine tool's job (kel_fine_isolation at fine_width,
// placed, ordered and measured as the main job): written after the main job by
// kel_write_tool_jobs (T1 "main", T2 "fine": one G-code program with the change, set up "zero
// it on the copper's surface", or NAME-main.rml and NAME-fine.rml; output holds "A and B"),
// reported as "main tool: 0.8 mm flat end mill (T1)[, in NAME-main.rml]" among the lines, then
// after the travel "fine tool: 0.2 mm flat end mill (T2), cut 0.20 mm wide, in NAME-fine.rml"
// (or ", after a tool change: zero it on the copper's surface") with its segments, cutting and
// travel and time indented below it, and the copper both tools leave joined
// (kel_joined_nets_of): "joined copper: none after the fine tool", or "joined copper after the
// fine tool: " and kel_joined_nets_line at the fine width, which strict refuses in place of the
// main tool's; joined holds those. Where the fine tool has nothing to cut, the job is the main
// one alone, with "fine tool: not needed, the main tool reaches every copper edge". The
// figures and seconds are both jobs'; the preview draws the main job.
// A mesh: the part centred in its stock (part.stock, or its box and part.stock_margin on each
// side), the block's front left corner at the origin; the rough (tool 1) and the finish (tool 2)
// written by kel_write_tool_jobs (one program with the change, or part-rough.rml and
// part-finish.rml; output holds "A and B" then), the rest rough at the start of the finish's job,
// or, with a rest tool of another diameter than the finishing tool's, a job between them (tool 2
// "rest", part-rest.rml; the finish tool 3); each change reported with where to zero the tool
// ("tool change to the 1.5875 mm ball end mill (T2): zero it on the stock's top at X 1.587 Y
// 1.587, which the rough leaves uncut", else "on the machine bed as Z -8"); the report's rest
// line ("rest: 2 mm flat end mill, 6 levels from -1.000 to -5.799 mm, where the rough left more
// than 0.529 mm" and its figures, or "rest: none needed"), with tabs "holding: 4 tabs of 3.00 x
// 0.50 mm" and with a floor "floor: 0.50 mm left under the part"; the work area and z
// travel checked together in one line ("the job needs 28.2 x 28.2 x 29.0 mm (...); the iModela
// gives 86 x 55 x 26 mm: too deep by 3.0 mm; the GRBL router gives ...: --machine grbl"). Fatal,
// besides the above: "kel: oops -- the stock 30 x 20 x 8.5 mm does not hold the part: it needs at
// least 24 x 24 x 8.5 mm (the part's box, its top 0.5 mm under the stock's)", and with
// part.flute "kel: oops -- the tools' 6 mm flute (--flute) reaches 6 mm below the stock's top,
// but the rough's 2 levels from -7.000 to -7.800 mm and the finish down to -8.000 mm cut deeper:
// give a tool with a longer flute, or less stock over the part (--stock-top)".
kel_mill_result kel_mill(const kel_mill_settings *s);

// The drill job: the holes and slots of drill files, drilled with the bits the user owns and
// milled with the end mill where no bit fits.
struct kel_drill_settings {
  std::vector<std::string> inputs;          // Excellon drill files (kel_read_excellon), all in one job
  std::string output;                       // STEM.EXT: each tool's job is written to STEM-SUFFIX.EXT
  kel_machine machine;                      // kel_find_machine's
  std::vector<double> drills;               // the bits owned, mm; empty: the machine's [drills] sizes
  double drill_tolerance = 0.1;             // mm a hole may differ from the bit that drills it
  double mill_tool = 0.8;                   // end mill for holes no bit takes and for slots, mm (the cut-out preset's)
  double depth = 1.8;                       // mm: the board's thickness and the breakthrough below it
  std::optional<double> step;               // mm per peck of a drill; default the whole depth at once
  double mill_step = 0.6;                   // mm per level of a milled hole or slot (the cut-out preset's)
  float speed = 4;                          // mm/s
  std::optional<float> z_up;                // travel height, mm; default the machine's
  kel_cut_direction direction = kel_climb;  // milled holes and slots: climb goes counter-clockwise
  bool order = true;                        // holes of a tool reordered for short travel (kel_order_path)
  std::optional<std::array<double, 2>> origin;  // where the lower left corner of what is cut goes, mm
                                                // (default: the drill files' own coordinates)
  bool force = false;                           // write past the work area and z travel, with a notice
};

// The first setting of s outside its range, or none: "{machine} has no units per mm: give a
// machine read by kel_find_machine", "{drills} must be diameters above 0 mm,
// not -1", "no {drills} are given and the machine file lists none", "{drills} 0.6 and 0.601 are
// one bit to the hundredth of a mm", "{drill_tolerance} must be a finite width of 0 mm or more,
// not -1", "{mill_tool} must be a finite diameter above 0 mm, not 0", "{depth} must be a finite
// depth above 0 mm, not 0", "{step} must be a finite step of at least 0.001 mm, not 0" (the same
// for {mill_step}), "{speed} must be a finite speed above 0 mm/s, not 0", "{speed} 40 mm/s is
// above the NAME's fastest, 30 mm/s", for RML "{speed} 0.04 mm/s is written as 0.0 mm/s, which
// stalls the machine", "{z_up} 0 mm runs rapids at the work surface: give a height above 0"
// ("below" under 0). Names: the fields'.
std::optional<kel_setting_fault> kel_check_drill(const kel_drill_settings *s);

// The bit of drills (mm, any order) that drills a hole of diameter mm: the largest not wider
// than it when within tolerance of it; for a hole narrower than every bit, the smallest when
// within tolerance (a hole slightly oversize). Its index in drills, or -1: the hole is milled.
int kel_drill_bit(double diameter, const std::vector<double> &drills, double tolerance);

// One tool's job of the drill job.
struct kel_drill_job {
  std::string tool;                   // "0.80 mm drill", "0.80 mm end mill"
  int number = 0;                     // T number: the bit's place among the drills by size (1 the smallest),
                                      // the end mill one more than the drills
  std::string suffix;                 // of the file name: "drill-0.80", "mill-holes"
  double diameter = 0;                // mm
  bool milled = false;                // the end mill's job
  kel_vars job;                       // dof-3 path on a grid of one machine unit, in mm as the drill files
  std::vector<kel_drill_hole> holes;  // drilled or milled, in the job's cutting order
  std::vector<kel_drill_slot> slots;  // milled, in the job's cutting order
  std::string output;                 // the file written, when written
  kel_job_figures figures;            // measured as written
  double seconds = 0;                 // estimated, kel_job_seconds
  std::vector<std::string> lines;     // report lines, without indent
};

// The jobs of the holes and slots of files on s's tools, without writing them: one job per bit
// that drills a hole (kel_drill_bit), by size from the smallest, pecked by step to depth
// (kel_drill_holes), then one job of the end mill: each hole no bit takes milled by a helix of
// centre radius (hole - tool) / 2, counter-clockwise for climb, down by mill_step per turn to depth and
// once round there (a hole as wide as the tool plunged by mill_step), its core falling out; each
// slot along its centre line, level by level, and wider than the tool in stadium-shaped passes
// out to its width, no more than half the tool apart. Circles are polygons whose sides stay
// within a micrometre of the circle. Each job's holes in a short order (kel_order_path, when
// s->order). Prints nothing. Fatal, before anything is written: kel_check_drill's fault as "kel:
// oops -- drill: LINE"; "kel: oops -- drill: the 0.70 mm hole at (3.000, 4.000) mm is narrower
// than the 0.80 mm end mill and no bit is within 0.10 mm of it (bits 0.6, 1)"; the same for a
// slot ("the 0.50 mm slot from (x, y) to (x, y) mm"); "kel: oops -- drill: no holes or slots in
// FILES"; "kel: oops -- drill: the holes reach (x, y) mm, beyond the coordinates of a machine file"
// (past 2^30 machine units).
std::vector<kel_drill_job> kel_plan_drill(const std::vector<kel_drill_file> &files, const kel_drill_settings *s);

// kel drill: the inputs read (moved so that the lower left corner of what the jobs cut lies at
// origin, when given), planned (kel_plan_drill), checked against the machine as kel mill checks
// its job (the work area of all the tools together, with the origin that fits: "kel: oops -- job
// leaves the work area of the NAME (...): x ... (--origin X,Y would fit it; --force to write
// anyway)", and the z travel; force passes them with a notice), and written by kel_write_tool_jobs
// (with the writer's report): for G-code one program, the output, with a tool change between bits
// (M6 Tn with a changer, else M0 and a message naming the bit, "zero it on the board's top");
// for RML one file per bit, kel_tool_job_file(output, suffix): STEM-drill-0.80.EXT, ...,
// STEM-mill-holes.EXT (the output itself for one job). Then one report: "drill: N holes and M
// slots from FILES", each job ("   T1 0.60 mm drill: 8 holes, FILE"), each milled hole
// ("   milled: 3.20 mm hole at (10.000, 5.000) mm") and slot, and "   estimated time: ..."
// (kel_time_text). Fatal: kel_plan_drill's, the readers' and the writer's; "kel: oops -- drill:
// the output o needs an extension (o.nc)" (o.rml for an RML machine); "kel: oops -- can't write
// F: it is an input file".
std::vector<kel_drill_job> kel_drill(const kel_drill_settings *s);

// A design's files for kel board: its top copper, bottom copper, outline and drill files.
struct kel_design {
  std::string folder;               // where kel_find_design found them; empty when named
  std::string copper;               // the top copper layer (Gerber)
  std::string bottom;               // the bottom copper layer, or empty: reported, not milled
  std::string outline;              // the board's outline layer (Gerber)
  std::vector<std::string> drills;  // Excellon drill files, plated and not; may be none
};
// The files of a design in folder (its regular files, in name order), each by its X2 file
// function where it has one (layers: "Copper,L1,Top" top copper, "Copper,...,Bot" bottom,
// "Profile" the outline; drill files "Plated" or "NonPlated"), else by the names KiCad, Eagle and
// Protel give them (F_Cu or .gtl top copper, B_Cu or .gbl bottom, Edge_Cuts, .gko or .gm1 the
// outline, any in any case; drill files: an Excellon file, one whose first line is M48, named
// .drl, .xln, .txt or .exc). Prints nothing. Fatal: "kel: oops -- DIR: not a folder of design
// files", "kel: oops -- can't read the folder DIR: WHY", "kel: oops -- DIR: two top copper
// layers, A and B: give one with --copper" (the same for the outline with --outline, and the
// bottom), "kel: oops -- DIR: no outline layer (a Gerber with %TF.FileFunction,Profile or a name
// with Edge_Cuts, .gko or .gm1): give it with --outline", and for the top copper "no top copper
// layer (a Gerber with %TF.FileFunction,Copper,L1,Top or a name with F_Cu or .gtl): give it with
// --copper".
kel_design kel_find_design(const std::string &folder);

// kel board: the traces and the cut-out of one board, each as kel_mill makes it (outputs and
// previews named in folder: traces.rml and cutout.rml, .nc for G-code, traces.png and cutout.png),
// with one report. Both images must have one size and resolution. Both jobs are planned and checked
// against their machines before either is written (the work area of both together: "kel: oops --
// cutout: job leaves the work area ... (--origin X,Y would fit both jobs; ...)", or "no origin fits
// both jobs: together they span W x H mm; the NAME's work area (X x Y mm) holds them: --machine
// KEY" from the installed machines); then, holding the folder (made when missing) by a lock on its
// .kel-board.lock (a second run waits: "kel: waiting for the run of kel board that is writing into
// FOLDER (process PID)"), every file is written to a temporary one and all are renamed into place
// once all are complete. A refusal or a failed write leaves the folder as it was; the lock file,
// and a folder made for the run, go when it ends.
//
// On a design's files (design.copper set; the jobs' inputs are then set here): the outline
// (kel_read_outline at 0.01 mm) gives one frame for every layer, its box and the cut-out tool's
// diameter and a millimetre more round it; the top copper (kel_read_gerber, swapped for a
// negative layer) is the traces' image and the board's interior (kel_outline_raster, cut-outs of
// the board as holes) the cut-out's, both on that frame at the traces' dpi (default 1000), its
// lower left corner at the traces' origin; the drill files' holes and slots are mapped into the
// same coordinates, (x - left + origin x, y - bottom + origin y), and make the drill job
// (kel_plan_drill with drill's bits and tolerance and the traces' machine, speed, travel height,
// direction, force and order; the cut-out's depth and step, and its tool as the end mill unless
// mill_tool), checked against the machine with the others before anything is written, and
// written into the folder with the others as drills.nc (one program with its tool changes) or
// drills.rml (for RML one file per bit, drills-drill-0.80.rml, ...) with its picture drills.png
// over the copper. The report opens with the design: "design: DIR", "   top copper: F",
// "   bottom copper: B, not milled: one side only", "   outline: F, 40.00 x 30.00 mm, 0
// cut-outs", "   drill files: A, B" ("none"), "   frame: W x H mm from (L, B) at 1000 dpi: the
// design's (x, y) is the jobs' (x - L', y + B') mm"; then "wrote T, D and C for the M (...), in
// the order to mill them: traces, drills, cut-out" and each job in that order (the drill job as
// kel_drill reports it, with its preview). Fatal, besides the above: the readers' and
// kel_plan_drill's; "kel: oops -- F: not a Gerber layer" for a named layer.
//
// Two sides (two_sided with a design's bottom copper, or a bottom image): the bottom copper,
// rendered on the same frame (a bottom image of another size or resolution is refused as the
// interior is), mirrored on its grid about the flip axis before it is traced (so that climb
// stays climb) and isolated as the traces are: bottom.nc or bottom.rml, its preview bottom.png
// over the mirrored copper. A point (x, y) of the top lands at (2a - x, y) for flip x, (x, 2a -
// y) for flip y, a the flip axis (default the middle of the outline's box, or of the images),
// so the board turned over about that line lands on its drill holes. pins 2: two holes on the
// axis beyond the board's two ends along it (each its own image under the flip); 4: two pairs
// mirrored across it, a quarter of the board's width from it; their centres the cut-out's tool
// diameter, a millimetre and their radius beyond the outline's box, the frame grown along the
// axis to hold them; drilled (kel_plan_drill, milled with the end mill when no bit takes them)
// pin_depth below the board's depth, as pins.nc (pins.rml, pins-*.rml) with pins.png. The
// report: "   bottom copper: B, milled mirrored about x = A mm", "wrote P, T, D, B and C ..., in
// the order to mill them: pins, traces, drills, bottom, cut-out", each job, and with the bottom
// "turn the board over about x = A mm onto the pins, then run B" and "turn it back onto the pins
// for the cut-out". The bottom job is checked against the work area with the others: "kel: oops
// -- bottom: job leaves the work area of the NAME (...): x ... mm (mirrored about x = A mm:
// another --flip-axis or --origin; --force to write anyway)".
struct kel_board_settings {
  std::string folder;
  kel_mill_settings jobs[2];        // the traces' and the cut-out's; their output and preview are set here
  kel_design design;                // a design's files in place of the jobs' images, when design.copper is set
  kel_drill_settings drill;         // the design's drill job: drills and drill_tolerance (the rest set here)
  std::optional<double> mill_tool;  // the drill job's end mill, mm (default: the cut-out's tool)
  // The bottom side, milled after the board is turned over onto the same axis.
  bool two_sided = false;           // a design's bottom copper (design.bottom) milled too
  std::string bottom;               // images: the bottom copper (of the traces' size and resolution)
  std::string flip = "x";           // "x": turned over about a line parallel to y (x' = 2a - x); "y": parallel to x
  std::optional<double> flip_axis;  // a, mm in the jobs' coordinates (default the middle of the board's box)
  int pins = 0;                     // a design's alignment pins: 0, 2 or 4 holes symmetric about the axis
  double pin_diameter = 3;          // mm
  double pin_depth = 2;             // mm below the board (the cut-out's depth) into the spoilboard
};
// The first of the two sides' settings of s out of range, or none: "{flip} must be x or y, not
// F", "{flip_axis} must be finite, in mm, not A", "{pins} must be 0, 2 or 4, not N",
// "{pin_diameter} must be a finite diameter above 0 mm, not D", "{pin_depth} must be a finite
// depth of 0 mm or more, not D", "{pins} need a design's outline: give the design, not images",
// "{pins} are for a two-sided board: give {two_sided}" (the same for {flip_axis}).
std::optional<kel_setting_fault> kel_check_sides(const kel_board_settings *s);
void kel_board(kel_board_settings *s);

#endif  // KEL_KEL_H
