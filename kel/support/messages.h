// Every fatal and notice text of the toolkit, in one place.
#ifndef KEL_SUPPORT_MESSAGES_H
#define KEL_SUPPORT_MESSAGES_H

#define KEL_OOPS "kel: oops -- "

#define MSG_CANT_OPEN KEL_OOPS "can't open %s\n"
// The output helper's texts, after the writer's prefix (KEL_OOPS, or "tolvar: ")
#define MSG_OUTPUT_CANT_OPEN "%scan't open %s\n"
#define MSG_OUTPUT_CANT_WRITE "%scan't write %s\n"
// kel's own, with the system's reason (strerror); the converter keeps the line above
#define MSG_OUTPUT_CANT_WRITE_WHY "%scan't write %s: %s\n"
#define MSG_CANT_READ KEL_OOPS "can't read %s\n"
#define MSG_NO_MEMORY KEL_OOPS "out of memory (%zu bytes)\n"
// The memory limit: what would need the memory (one of the MSG_NEED_ texts), then the two sizes
#define MSG_NEED_MEMORY KEL_OOPS "%s needs %.0f MiB, more than the memory limit of %.0f MiB\n"
#define MSG_NEED_IMAGE "%s: an image of %u x %u pixels"
#define MSG_NEED_SVG_IMAGES "%s: an image of %u x %u pixels with images of up to %u x %u pixels"
#define MSG_NEED_PATH_ROWS "%s: a grid of %u rows"
#define MSG_NEED_RASTER "a raster of %u x %u pixels"
#define MSG_NEED_SMOOTH "the smooth contours of %u x %u pixels"
#define MSG_NEED_PICTURE "a colour picture of %u x %u pixels"
#define MSG_NEED_SCALED_PICTURE "a colour picture of %.0f x %.0f pixels"
#define MSG_NEED_DISTANCES "the distances of %u x %u pixels"
#define MSG_NEED_HEIGHT_MAP "a height map of %u x %u pixels"
#define MSG_NEED_HALFTONE "a halftone of %llu circles of %d points"
#define MSG_NEED_ARRAY "an array of %d x %d copies of %llu points"
#define MSG_NEED_HOLES "the holes of %u x %u pixels"
#define MSG_NEED_NETS "the joined-net check of %u x %u pixels"
#define MSG_NEED_COMPENSATION "the tool compensation of %u x %u pixels"

// .path reader: file, line, what is wrong
#define MSG_PATH_SYNTAX KEL_OOPS "%s, line %lu: %s\n"
// .path writer: file, what its reader would refuse in the header
#define MSG_PATH_WRITE KEL_OOPS "can't write %s: %s\n"
#define MSG_PATH_WRITE_POINT KEL_OOPS "can't write %s: point %lu of segment %lu holds %d values, not %d\n"

// Travel order: rule index, segment index, segment count; a cycle of constraints
#define MSG_ORDER_RULE KEL_OOPS "travel order rule %lu names segment %lu of %lu\n"
#define MSG_ORDER_CYCLE KEL_OOPS "travel order rules and nesting form a cycle\n"

// Tabs: a setting's fault as kel_fault_line shows it; what keeps the path from being the levels
// of a cut
#define MSG_TABS_SETTING KEL_OOPS "tabs: %s\n"
#define MSG_TABS_PATH KEL_OOPS "tabs: the path is not the levels kel_cut_levels makes: %s\n"
// The settings' faults (kel_setting_fault::text)
#define MSG_TAB_COUNT "{count} must be at least 1, not %d"
#define MSG_TAB_WIDTH "{width} must be a finite width above 0 mm, not %g"
#define MSG_TAB_TOOL "{tool} must be a finite diameter of 0 mm or more, not %g"
#define MSG_TAB_HEIGHT "{height} must be a finite height above 0 mm and below the depth of %g mm, not %g"

// PNG and array files
#define MSG_PNG_ERROR KEL_OOPS "PNG error in %s: %s\n"
#define MSG_PNG_TYPE KEL_OOPS "image type not supported\n"
#define MSG_PNG_UNITS "kel: don't recognize PNG units, assuming meters\n"
#define MSG_PNG_NO_RESOLUTION "kel: no PNG resolution, assuming 1000 pixels per inch\n"
#define MSG_PNG_ZERO_RESOLUTION KEL_OOPS "%s has a resolution of 0 pixels per unit\n"
#define MSG_PNG_BIT_DEPTH KEL_OOPS "don't recognize bit depth %d\n"
#define MSG_PNG_SIZE KEL_OOPS "can't write %s: an image of %u x %u pixels\n"
#define MSG_PNG_EXTENT KEL_OOPS "can't write %s: dx %f mm, dy %f mm give no PNG resolution\n"
// Images of every PNG type, and SVG drawings
#define MSG_IMAGE_NO_RESOLUTION "kel: %s has no resolution in pixels per metre, assuming 1000 dpi\n"
#define MSG_SVG_ERROR KEL_OOPS "SVG error in %s: %s\n"
#define MSG_SVG_NO_SIZE KEL_OOPS "%s gives no size: its width and height need units (mm, cm, in) or a viewBox\n"
#define MSG_SVG_PIXELS "kel: %s gives its size in pixels, taking 96 pixels per inch (%g x %g mm)\n"
#define MSG_SVG_RASTER KEL_OOPS "%s at %g dpi is %.0f x %.0f pixels, beyond 2147483647 pixels a side\n"
#define MSG_SVG_CAIRO KEL_OOPS "can't draw %s: %s\n"
#define MSG_SVG_SIGNAL KEL_OOPS "can't render %s: the renderer failed (signal %d)\n"
#define MSG_SVG_EXIT KEL_OOPS "can't render %s: the renderer failed (exit status %d)\n"
#define MSG_SVG_TIME KEL_OOPS "can't render %s: the renderer took more than %g s\n"
#define MSG_SVG_CHILD KEL_OOPS "can't render %s: %s\n"
#define MSG_SVG_REFERENCE \
  KEL_OOPS "can't render %s: %s refers to %s, which is not a regular file in the drawing's folder\n"
#define MSG_SVG_IMAGE_KIND \
  KEL_OOPS "can't render %s: %s refers to an image that is not a PNG, JPEG or GIF picture: %s\n"
#define MSG_ARRAY_HEADER KEL_OOPS "%s is too short for an array file header\n"
#define MSG_ARRAY_SHORT KEL_OOPS "%s is too short for an array file of %u x %u pixels\n"
#define MSG_ARRAY_ROWS KEL_OOPS "%s: an array file of %u x %u pixels has too many rows\n"
#define MSG_ARRAY_WRITE_ROWS KEL_OOPS "can't write %s: an array file of %u x %u pixels has too many rows\n"

// STL and PostScript
#define MSG_STL_TEXT KEL_OOPS "%s must be binary STL file\n"
#define MSG_STL_HEADER KEL_OOPS "%s is shorter than an STL header and count (84 bytes)\n"
#define MSG_STL_SHORT KEL_OOPS "%s holds fewer than the %u triangles its count declares\n"

// raster operations
#define MSG_COMPENSATE_SHAPE KEL_OOPS "tool shape %d is neither flat (0) nor ball (1)\n"
#define MSG_COMPENSATE_RADIUS KEL_OOPS "tool radius of %g pixels: give 0 to 1048576\n"
#define MSG_COMPENSATE_PIXEL KEL_OOPS "ball over pixels of %g mm: give a pixel size above 0\n"

// vectorisation
#define MSG_NO_DIRECTION KEL_OOPS "no direction\n"
#define MSG_SMOOTH_DISTANCES KEL_OOPS "smooth contours need the distances of the raster first (kel_distances)\n"
#define MSG_UNKNOWN_DIRECTION KEL_OOPS "unknown direction = %d\n"

// rendering
#define MSG_SHADE_AXES KEL_OOPS "displaced view needs a path of three axis values per point\n"
#define MSG_OVERLAY_GRID KEL_OOPS "can't draw on a grid of %u x %u pixels over %f x %f mm\n"
#define MSG_OVERLAY_WIDTH KEL_OOPS "cut lines %d pixels wide: give 1 to 255\n"
#define MSG_OVERLAY_TOOL KEL_OOPS "can't draw the cuts of a tool of %g mm: give a diameter above 0 mm\n"
#define MSG_OVERLAY_ALPHA KEL_OOPS "cuts drawn at an opacity of %g: give 0 to 1\n"
#define MSG_OVERLAY_RADIUS KEL_OOPS "places circled at a radius of %g mm: give a radius above 0 mm\n"
#define MSG_SHADE_RANGE KEL_OOPS "displaced view of nx %u, nz %u, dx %f, dz %f is out of range\n"
#define MSG_MESH_VIEW KEL_OOPS "view must be one of x, y, z, X, Y, Z\n"
#define MSG_MESH_NONE KEL_OOPS "no mesh to render\n"
#define MSG_MESH_FLAT KEL_OOPS "mesh has no extent along %c\n"
#define MSG_MESH_SIZE KEL_OOPS "scale and resolution give a height map of %.0f x %.0f pixels\n"

// path assembly
#define MSG_ARRAY_COUNT KEL_OOPS "array counts must be at least 1, not %d by %d\n"
#define MSG_HALFTONE_GRID KEL_OOPS "halftone cell radius %lld and pitch %lld must both be at least 1\n"
#define MSG_HALFTONE_RADIUS KEL_OOPS "halftone cell radius %lld exceeds the %u by %u raster\n"
#define MSG_HALFTONE_POINTS KEL_OOPS "halftone needs at least 2 points per circle, not %d\n"

// Machine files: the file, the line and column, what is wrong; the file and the key not given
#define MSG_MACHINE_AT KEL_OOPS "%s:%lu:%lu: %s\n"
#define MSG_TOML_STRAY "a character outside quotes and comments must be ASCII"
#define MSG_MACHINE_MISSING KEL_OOPS "%s: %s is missing\n"
// A data file (machine, tool) that cannot be read: its kind, the file
#define MSG_DATA_CANT_READ KEL_OOPS "can't read %s file %s\n"
// Folders of data files: what they hold (machine, preset), the folder, the system's reason
#define MSG_DATA_FOLDER KEL_OOPS "can't read the %s folder %s: %s\n"

// Excellon drill files: the file, its line, what is wrong
#define MSG_EXCELLON_AT KEL_OOPS "%s line %lu: %s\n"
#define MSG_EXCELLON_CANT_READ KEL_OOPS "can't read drill file %s\n"
// The drill job: a line naming what it refuses
#define MSG_DRILL KEL_OOPS "drill: %s\n"

// G-code writer
#define MSG_GCODE_GRID KEL_OOPS "grid of %u x %u positions is too small (nx and ny must be at least 2)\n"
#define MSG_GCODE_DOF KEL_OOPS "path degrees of freedom must be 2 or 3\n"
#define MSG_GCODE_RANGE2 KEL_OOPS "point (%d, %d) maps outside G-code coordinates\n"
#define MSG_GCODE_RANGE3 KEL_OOPS "point (%d, %d, %d) maps outside G-code coordinates\n"
#define MSG_GCODE_HEIGHTS KEL_OOPS "zmin %f or z_up %f maps outside G-code coordinates\n"
// what (feed, plunge, spindle, dwell), its value, the least value written
#define MSG_GCODE_VALUE KEL_OOPS "G-code %s %g is not a number from %s to 2147483.647\n"
// which text (start, end), its line, what is wrong
#define MSG_GCODE_TEXT KEL_OOPS "G-code %s text, line %lu: %s\n"
// the line length asked, the longest move's
#define MSG_GCODE_ARC_TOLERANCE KEL_OOPS "G-code arc tolerance %g is not a number from 0 to 1 mm\n"
#define MSG_GCODE_LINE_LENGTH KEL_OOPS "G-code line length %lu is under the %lu characters of the longest move\n"
// the program's file
#define MSG_GCODE_NO_JOB KEL_OOPS "no G-code job to write to %s\n"
// the job's place (from 1) and its tool number
#define MSG_GCODE_TOOL_NUMBER KEL_OOPS "G-code job %lu: tool number %d is not from 1 to 99999\n"
// the job's place (from 1) and which text (tool, setup)
#define MSG_GCODE_TOOL_TEXT KEL_OOPS "G-code job %lu: its %s text must be printable ASCII without ( or )\n"

#endif
