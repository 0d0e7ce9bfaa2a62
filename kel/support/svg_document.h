// What an SVG drawing is made ready with before librsvg sees it: invisible elements dropped
// (librsvg lays out text even at opacity 0, and aborts on KiCad 6's nanometre font sizes), and
// every reference to another file checked, so that the renderer never opens a FIFO, a device or
// a file outside the drawing's folder, and never decodes an image larger than was counted.
#ifndef KEL_SUPPORT_SVG_DOCUMENT_H
#define KEL_SUPPORT_SVG_DOCUMENT_H

#include <cstdint>
#include <string>

namespace kel {

struct svg_document {
  bool parsed = false;                // false: libxml2 could not read it (message in refusal), text as given
  std::string text;                   // what to render: the bytes given, or the document without its invisible parts
  std::string refusal;                // with parsed: the whole refusal line (a reference refused), or empty
  double image_bytes = 0;             // what decoding its images (embedded and referred to) takes
  uint32_t image_w = 0, image_h = 0;  // the largest of them, in pixels
};

// Prepares the drawing bytes (decompressed) read from name. Elements whose opacity is 0, and
// their contents, are dropped, except inside a clipPath (where opacity does not apply). Every
// href and xlink:href (a link of <a> aside), url(...) of an attribute or a style sheet, CSS
// @import, xml-stylesheet and external entity that names a file must name a regular file in
// name's folder or below it, after links are followed; an XML or CSS file so named is checked in
// turn, an image must be PNG, JPEG or GIF, whose size is counted. Nothing is opened but regular
// files, and nothing is written.
svg_document prepare_svg(const char *name, const std::string &bytes);

}  // namespace kel

#endif
