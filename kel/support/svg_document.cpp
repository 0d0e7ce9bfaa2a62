/*
 * Parses a drawing with libxml2, walks the tree to check what it refers to, and writes the tree
 * out again when elements at opacity 0 were removed from it. prepare_svg hands the parsed document
 * to one checker: document and element find the references, follow resolves and reads them, and
 * contents that may refer further come back through css or xml one level deeper. All levels share
 * the checker's folder, files seen, image totals and first refusal. A false return from a step
 * ends the whole walk, with the line to show already in refusal.
 */
#include "kel/support/svg_document.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "kel/support/messages.h"
#include "kel/support/text.h"

namespace kel {

namespace {

constexpr int deepest = 16;                  // files referring to files, at most
constexpr double bytes_per_image_pixel = 8;  // gdk-pixbuf's pixels, then librsvg's cairo copy
constexpr size_t longest_shown = 60;         // a reference in a refusal line, at most

// What a reference is taken for decides how far follow goes: an image must have a header
// picture_size knows, while for text the location alone is checked and the contents are not read.
enum class kind { image, xml, css, any, text };

std::string shown(const std::string &ref) {
  return ref.size() <= longest_shown ? ref : ref.substr(0, longest_shown) + "...";
}

// Purely textual, so links are not resolved: "a/b.svg" gives "a", "/b.svg" gives "/" and "b.svg"
// gives ".".
std::string folder_of(const std::string &file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// realpath fails for a path that does not exist, so an empty result also means there is no such
// file.
std::string real(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool read_whole(const std::string &path, std::string *bytes) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  bytes->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
  // file read in part is not taken for a whole one.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Width and height of a PNG, JPEG or GIF picture from its header; false for anything else.
bool picture_size(const std::string &b, uint32_t *w, uint32_t *h) {
  // The cast to unsigned char comes first because a plain char may be signed, and a byte such as
  // 0xff would otherwise spread ones over the upper bits when shifted and joined.
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[i])); };
  // The 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type and two big-endian
  // sizes of 4; IHDR is required to come first in a PNG.
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
    *w = u(16) << 24 | u(17) << 16 | u(18) << 8 | u(19);
    *h = u(20) << 24 | u(21) << 16 | u(22) << 8 | u(23);
    return true;
  }
  // GIF stores its sizes low byte first, unlike PNG and JPEG: bytes 0x40 0x01 give 0x0140, a width
  // of 320.
  if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    *w = u(6) | u(7) << 8;
    *h = u(8) | u(9) << 8;
    return true;
  }
  if (b.size() >= 4 && u(0) == 0xff && u(1) == 0xd8) {
    // Walks the JPEG segments from just after the two-byte start marker until a frame header,
    // which holds the size. Segments before it, such as an embedded thumbnail's, are skipped
    // whole, so a size inside them is not mistaken for the picture's.
    size_t i = 2;
    while (i + 4 <= b.size()) {
      if (u(i) != 0xff) return false;
      const uint32_t marker = u(i + 1);
      // A marker may be preceded by any number of 0xff fill bytes; stepping by one keeps the last
      // of them as the marker's first byte.
      if (marker == 0xff) {
        ++i;
        continue;
      }
      // These markers stand alone with no length after them, so reading one would take the next
      // marker's bytes for a length.
      if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
        i += 2;
        continue;
      }
      const size_t length = u(i + 2) << 8 | u(i + 3);
      // 0xc4, 0xc8 and 0xcc lie in the range of the frame markers but do not start a frame, so
      // their contents hold no size.
      const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (frame) {
        if (i + 9 > b.size()) return false;
        *h = u(i + 5) << 8 | u(i + 6);
        *w = u(i + 7) << 8 | u(i + 8);
        return true;
      }
      // The length counts its own two bytes but not the marker's: with a length of 16 the next
      // marker is 18 bytes on. Even a length of 0 moves i forward, so the loop ends.
      i += 2 + length;
    }
  }
  return false;
}

// An attribute's or a node's text, as a string.
std::string text_of(xmlDocPtr doc, xmlNodePtr list) {
  // The last argument has entity references replaced by their text, so a file name put together
  // from entities is seen whole. The result is null for an empty list and is the caller's to free.
  xmlChar *s = xmlNodeListGetString(doc, list, 1);
  std::string r = s ? reinterpret_cast<const char *>(s) : "";
  xmlFree(s);
  return r;
}

// Changes bytes one for one, so a position found in the lowered text is valid in the original too;
// urls_in depends on this.
std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// An opacity that paints nothing: a number (or percentage) at or below 0.
bool nothing_painted(const std::string &value) {
  std::string v = trimmed(value);
  if (v.empty()) return false;
  char *end = nullptr;
  double x = strtod(v.c_str(), &end);
  // strtod leaves end at the start when there is no number, and its 0 must not be read as an
  // opacity. So "inherit" is false, "0" and "0%" are true, and "0px" is false because of what
  // follows the number.
  if (end == v.c_str()) return false;
  std::string rest = trimmed(end);
  return (rest.empty() || rest == "%") && x <= 0;
}

// The value of property in a style attribute's declarations, or empty.
std::string style_property(const std::string &style, const std::string &property) {
  // A later declaration replaces an earlier one, as in CSS: "opacity:1; opacity:0" gives "0".
  std::string found;
  size_t at = 0;
  while (at <= style.size()) {
    size_t end = style.find(';', at);
    if (end == std::string::npos) end = style.size();
    std::string decl = style.substr(at, end - at);
    size_t colon = decl.find(':');
    if (colon != std::string::npos && lower(trimmed(decl.substr(0, colon))) == property)
      found = trimmed(decl.substr(colon + 1));
    // With no semicolon left, end is the text's size, and one past it ends the loop.
    at = end + 1;
  }
  return found;
}

// Every reference of url(...) in text, and with imports every @import's.
std::vector<std::string> urls_in(const std::string &text, bool imports) {
  std::vector<std::string> refs;
  // Keywords are searched for in the lowered copy, but references are cut from text, since file
  // names keep their case.
  const std::string low = lower(text);
  // Takes a quoted reference up to the matching quote, so it may contain stop, or a bare one up to
  // stop with blanks trimmed. If the closing character is missing, the rest of the text is taken.
  auto quoted_or_bare = [&](size_t at, char stop) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      size_t end = text.find(text[at], at + 1);
      return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    size_t end = text.find(stop, at);
    return trimmed(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  };
  for (size_t at = low.find("url("); at != std::string::npos; at = low.find("url(", at + 4))
    refs.push_back(quoted_or_bare(at + 4, ')'));
  if (imports) {
    for (size_t at = low.find("@import"); at != std::string::npos; at = low.find("@import", at + 7)) {
      size_t p = at + 7;
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      // p is at most the text's size, which compare accepts as a start; an @import at the very end
      // therefore does not throw.
      if (low.compare(p, 4, "url(") == 0) continue;  // found above
      refs.push_back(quoted_or_bare(p, ';'));
    }
  }
  return refs;
}

xmlDocPtr parsed(const std::string &text) {
  // xmlReadMemory takes its length as an int, so a larger size would be cut in the cast.
  if (text.size() > size_t(INT_MAX)) return nullptr;
  return xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// One checker serves one drawing; its members gather over all the files followed from it, whatever
// their depth.
struct checker {
  std::string drawing;  // the drawing's name, as given
  std::string folder;   // its folder, links resolved
  std::string refusal;
  double image_bytes = 0;
  uint32_t image_w = 0, image_h = 0;
  // Holds resolved paths, so two links to one file count as the same. Pictures that were counted
  // are not entered, and one used twice adds to image_bytes twice.
  std::set<std::string> seen;

  // A file checked, named as the drawing is: from the drawing's folder as given.
  std::string shown_file(const std::string &file) const {
    // Resolved paths below folder are turned back: for the drawing "art/a.svg" in /srv/art,
    // "/srv/art/b/c.svg" is shown as "art/b/c.svg". The drawing's own name is given unresolved and
    // normally comes back as it is.
    if (file.compare(0, folder.size() + 1, folder + "/") != 0) return file;
    const std::string rest = file.substr(folder.size() + 1);
    return drawing.find('/') == std::string::npos ? rest : folder_of(drawing) + "/" + rest;
  }

  // Keeps the first line, which names the actual cause, and returns false so that a caller can
  // refuse and return in one statement.
  bool refuse(const std::string &line) {
    if (refusal.empty()) refusal = line;
    return false;
  }

  void count_image(uint32_t w, uint32_t h) {
    image_bytes += bytes_per_image_pixel * double(w) * double(h);
    // The products are taken as doubles because 65536 by 65536 would wrap to 0 in 32 bits. Of two
    // pictures with equal area the first stays.
    if (double(w) * h > double(image_w) * image_h) image_w = w, image_h = h;
  }

  // Bytes of a data: URI; false when it is not one.
  static bool data_uri(const std::string &ref, std::string *bytes) {
    if (lower(ref.substr(0, 5)) != "data:") return false;
    size_t comma = ref.find(',');
    // Without a comma there is no payload; it still counts as a data: URI, with empty contents, so
    // that it is not looked up as a file.
    if (comma == std::string::npos) {
      bytes->clear();
      return true;
    }
    const std::string head = lower(ref.substr(0, comma));
    const std::string payload = ref.substr(comma + 1);
    if (head.size() >= 7 && head.compare(head.size() - 7, 7, ";base64") == 0) {
      std::string clean;
      // Base64 in an attribute is often broken over lines, and the blanks are no part of the data.
      for (char c : payload)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
      gsize n = 0;
      guchar *d = g_base64_decode(clean.c_str(), &n);
      bytes->assign(reinterpret_cast<const char *>(d), n);
      g_free(d);
    } else {
      char *d = g_uri_unescape_string(payload.c_str(), nullptr);
      *bytes = d ? d : payload;
      g_free(d);
    }
    return true;
  }

  // The contents referred to (as bytes) or the file referred to (as path); false when refused.
  // An empty path and no data: a reference within the referring document.
  bool resolve(const std::string &from, const std::string &raw, std::string *path, std::string *data, bool *is_data) {
    *is_data = false;
    path->clear();
    const std::string ref = trimmed(raw);
    if (data_uri(ref, data)) {
      *is_data = true;
      return true;
    }
    // The fragment goes before unescaping, so "b.svg#g" names b.svg, while a "%23" stays part of
    // the file name. A bare "#g" leaves nothing and is a reference within the document.
    std::string file = ref.substr(0, ref.find('#'));
    if (file.empty()) return true;
    const std::string bad =
        kel::printed(MSG_SVG_REFERENCE, drawing.c_str(), shown_file(from).c_str(), shown(ref).c_str());
    // A scheme: file: alone names a file here; any other reaches elsewhere.
    size_t colon = file.find(':');
    // The colon ends a scheme only if everything before it is a scheme character: "http:" is one,
    // but in "a/b:c" the slash comes first and the whole is a path.
    if (colon != std::string::npos && std::isalpha(static_cast<unsigned char>(file[0])) &&
        file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == colon) {
      if (lower(file.substr(0, colon)) != "file") return refuse(bad);
      file = file.substr(colon + 1);
      if (file.compare(0, 2, "//") == 0) {
        size_t slash = file.find('/', 2);
        std::string host = file.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && lower(host) != "localhost") return refuse(bad);
        file = slash == std::string::npos ? "" : file.substr(slash);
      }
    }
    char *unescaped = g_uri_unescape_string(file.c_str(), nullptr);
    // Null comes back for a malformed escape, such as a percent sign without two hex digits.
    if (!unescaped) return refuse(bad);
    file = unescaped;
    g_free(unescaped);
    if (file.empty()) return refuse(bad);
    // A relative name starts from the folder of the file that makes the reference, which may lie
    // below the drawing's.
    if (file[0] != '/') file = folder_of(from) + "/" + file;
    // The folder test is made on the resolved path, so that ".." and links cannot lead out of it
    // unnoticed. The slash after folder keeps "/srv/art2/x" from passing as part of "/srv/art".
    // The type is checked before anything opens the file, since opening a FIFO could block.
    std::string where = real(file);
    struct stat st {};
    if (where.empty() || where.compare(0, folder.size() + 1, folder + "/") != 0 || stat(where.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      return refuse(bad);
    *path = where;
    return true;
  }

  // Checks one reference made by the file from; k is what it is taken for.
  bool follow(const std::string &from, const std::string &ref, kind k, int depth) {
    std::string path, bytes;
    bool is_data = false;
    if (!resolve(from, ref, &path, &bytes, &is_data)) return false;
    if (!is_data) {
      if (path.empty()) return true;
      if (k == kind::text) return true;
      if (!read_whole(path, &bytes))
        return refuse(kel::printed(MSG_SVG_REFERENCE, drawing.c_str(), shown_file(from).c_str(), shown(ref).c_str()));
    }
    // Embedded contents have no folder of their own, so their relative references start from the
    // file that embeds them.
    const std::string what = is_data ? from : path;
    uint32_t w = 0, h = 0;
    if (k == kind::image || k == kind::any) {
      if (picture_size(bytes, &w, &h)) {
        count_image(w, h);
        return true;
      }
      if (k == kind::image)
        return refuse(kel::printed(MSG_SVG_IMAGE_KIND, drawing.c_str(), shown_file(from).c_str(), shown(ref).c_str()));
    }
    // The drawing is at depth 0, and contents at depth 16 may not refer to more. This also bounds
    // data: URIs nested in each other, which seen does not record.
    if (depth >= deepest)
      return refuse(kel::printed(MSG_SVG_REFERENCE, drawing.c_str(), shown_file(from).c_str(), shown(ref).c_str()));
    if (!is_data) {
      if (seen.count(path)) return true;
      // Entered before the contents are checked, so two files that refer to each other end here
      // instead of recursing.
      seen.insert(path);
    }
    if (k == kind::css) return css(what, bytes, depth + 1);
    // The null pointer means check alone: a referred file is not written back, so removing its
    // elements would have no effect.
    return xml(what, bytes, depth + 1, nullptr);
  }

  bool css(const std::string &from, const std::string &text, int depth) {
    for (const std::string &ref : urls_in(text, true))
      if (!follow(from, ref, kind::any, depth)) return false;
    return true;
  }

  // Checks the references of the XML text read from file from; with dropped, also removes its
  // invisible elements and tells whether any was. Text that is not XML is left to the renderer.
  bool xml(const std::string &from, const std::string &text, int depth, bool *dropped) {
    xmlDocPtr doc = parsed(text);
    if (!doc) return true;
    bool ok = document(doc, from, depth, dropped);
    xmlFreeDoc(doc);
    return ok;
  }

  bool document(xmlDocPtr doc, const std::string &from, int depth, bool *dropped) {
    bool sheets = false;  // a style sheet may set opacity over a presentation attribute
    // Style sheet instructions stand beside the root element, not in it, so the document's own
    // children are gone through first.
    for (xmlNodePtr n = doc->children; n; n = n->next) {
      if (n->type == XML_PI_NODE && xmlStrEqual(n->name, BAD_CAST "xml-stylesheet")) {
        sheets = true;
        const std::string pseudo = n->content ? reinterpret_cast<const char *>(n->content) : "";
        size_t at = pseudo.find("href");
        if (at != std::string::npos) {
          at = pseudo.find_first_of("\"'", at);
          if (at != std::string::npos) {
            // If the closing quote is missing, end is npos and the count is still huge, so substr
            // takes the rest.
            size_t end = pseudo.find(pseudo[at], at + 1);
            if (!follow(from, pseudo.substr(at + 1, end - at - 1), kind::css, depth)) return false;
          }
        }
      }
    }
    if (doc->intSubset) {
      for (xmlNodePtr n = doc->intSubset->children; n; n = n->next) {
        if (n->type != XML_ENTITY_DECL) continue;
        // libxml2 keeps declarations in the node list, with the same leading fields as a node; the
        // type tested above makes the cast valid. SystemID is null for an entity whose text is
        // given in place.
        xmlEntityPtr e = reinterpret_cast<xmlEntityPtr>(n);
        if (e->SystemID && !follow(from, reinterpret_cast<const char *>(e->SystemID), kind::text, depth)) return false;
      }
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) return true;
    // Must be known before the walk, because a style element late in the document can set the
    // opacity of an element that comes early.
    if (has_style_element(root)) sheets = true;
    return element(doc, root, from, depth, dropped, sheets, false);
  }

  static bool has_style_element(xmlNodePtr n) {
    for (; n; n = n->next)
      if (n->type == XML_ELEMENT_NODE && (xmlStrEqual(n->name, BAD_CAST "style") || has_style_element(n->children)))
        return true;
    return false;
  }

  bool element(xmlDocPtr doc, xmlNodePtr n, const std::string &from, int depth, bool *dropped, bool sheets,
               bool clipping) {
    // libxml2 keeps the namespace prefix apart from the name, so "svg:image" is "image" here and
    // "xlink:href" is "href" below.
    const std::string name = reinterpret_cast<const char *>(n->name);
    const bool image = name == "image" || name == "feImage";
    std::string parse;
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      const std::string attr = reinterpret_cast<const char *>(a->name);
      const std::string value = text_of(doc, a->children);
      if (attr == "href" && name != "a") {
        if (name == "include") {
          xmlChar *p = xmlGetProp(n, BAD_CAST "parse");
          parse = p ? reinterpret_cast<const char *>(p) : "";
          xmlFree(p);
        }
        // A reference of use, a gradient or a pattern points into another drawing, so whatever is
        // not an image or included text is checked as XML.
        kind k = image ? kind::image : name == "include" && parse == "text" ? kind::text : kind::xml;
        if (!follow(from, value, k, depth)) return false;
      }
      // Every attribute is searched, as fill, filter, mask and style can all hold url(...). The
      // common "url(#id)" passes through follow without opening a file.
      for (const std::string &ref : urls_in(value, false))
        if (!follow(from, ref, kind::xml, depth)) return false;
    }
    if (name == "style" && !css(from, text_of(doc, n->children), depth)) return false;
    // Passed down by value: everything inside a clipPath is kept, and its siblings are not
    // affected.
    clipping = clipping || name == "clipPath";
    for (xmlNodePtr c = n->children, next; c; c = next) {
      // Taken before c may be freed, since a freed node's next can no longer be read.
      next = c->next;
      if (c->type != XML_ELEMENT_NODE) continue;
      // Tested before going into the child, so what is dropped has its references neither checked
      // nor counted. The root is not tested, and the document keeps its root element.
      if (dropped && !clipping && invisible(c, sheets)) {
        // xmlFreeNode does not detach the node; without unlinking first, the tree would point to
        // freed memory.
        xmlUnlinkNode(c);
        xmlFreeNode(c);
        *dropped = true;
        continue;
      }
      if (!element(doc, c, from, depth, dropped, sheets, clipping)) return false;
    }
    return true;
  }

  static bool invisible(xmlNodePtr n, bool sheets) {
    xmlChar *style = xmlGetProp(n, BAD_CAST "style");
    std::string in_style = style ? style_property(reinterpret_cast<const char *>(style), "opacity") : "";
    xmlFree(style);
    // An opacity in the style attribute overrides the presentation attribute, so it decides even
    // when it is above 0: style="opacity:1" keeps an element with opacity="0".
    if (!in_style.empty()) return nothing_painted(in_style);
    if (sheets) return false;
    xmlChar *opacity = xmlGetProp(n, BAD_CAST "opacity");
    bool none = opacity && nothing_painted(reinterpret_cast<const char *>(opacity));
    xmlFree(opacity);
    return none;
  }
};

}  // namespace

svg_document prepare_svg(const char *name, const std::string &bytes) {
  svg_document d;
  d.text = bytes;
  checker c;
  c.drawing = name;
  // The folder is resolved but not the drawing's own link, so a linked drawing refers to files
  // beside the link, not beside its target.
  c.folder = real(folder_of(name));
  xmlDocPtr doc = parsed(bytes);
  if (!doc) {
    const xmlError *e = xmlGetLastError();
    // libxml2's messages end in a line break, which trimmed removes.
    d.refusal = e && e->message ? trimmed(e->message) : "not an XML document";
    return d;
  }
  d.parsed = true;
  // The drawing is already being checked, so a reference to it by its file name is not read and
  // walked again.
  c.seen.insert(real(name));
  bool dropped = false;
  // On a refusal text stays the bytes given, even if elements were already removed from the tree.
  if (!c.document(doc, name, 0, &dropped)) {
    d.refusal = c.refusal;
  } else if (dropped) {
    xmlChar *mem = nullptr;
    int size = 0;
    // Written out only after a removal, so a drawing that lost nothing reaches the renderer byte
    // for byte.
    xmlDocDumpMemory(doc, &mem, &size);
    d.text.assign(reinterpret_cast<const char *>(mem), size_t(size > 0 ? size : 0));
    xmlFree(mem);
  }
  xmlFreeDoc(doc);
  // Set after a refusal too, and then they cover just the images met before it.
  d.image_bytes = c.image_bytes;
  d.image_w = c.image_w;
  d.image_h = c.image_h;
  return d;
}

}  // namespace kel
