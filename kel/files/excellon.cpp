// Excellon drill files: holes and slots with their sizes and plating, read line by line.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "kel/kel.h"
#include "kel/support/fatal.h"

namespace {

// Each char goes through unsigned char because toupper is undefined for negative values, which
// bytes above 0x7f would give where char is signed.
std::string upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A text shorter than the prefix compares unequal, so callers need no length check first.
bool starts(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// The plating a file function or aperture function names after its prefix, or unknown.
kel_plating plating_of(const std::string &function) {
  if (starts(function, "NONPLATED")) return kel_non_plated;
  if (starts(function, "PLATED")) return kel_plated;
  return kel_plating_unknown;
}

// Parses one text in one pass. read cuts it into lines, take sends each to comment, header or
// body, and the modal state (units, zeros, position, tool, route) carries over from line to line.
// Positions and diameters are held in millimetres from the moment number returns them. Nothing
// resets the state, so one reader serves one file.
class reader {
 public:
  reader(const char *name) : name_(name) {
    const std::string n = upper(name);
    // NPTH is looked for first because it contains PTH; the other order would mark a non-plated
    // file as plated. This guess from the name yields to a file function comment in the text.
    if (n.find("NPTH") != std::string::npos)
      result_.plating = kel_non_plated;
    else if (n.find("PTH") != std::string::npos)
      result_.plating = kel_plated;
    result_.file = name;
  }

  kel_drill_file read(const std::string &text) {
    size_t start = 0;
    // A last line without a newline is still read: end becomes the text's size, and start then
    // passes it. Lines after M30 or M00 are not looked at.
    while (start <= text.size() && !ended_) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ++line_;
      std::string l = text.substr(start, end - start);
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
      size_t first = l.find_first_not_of(" \t");
      l = first == std::string::npos ? std::string() : l.substr(first);
      if (!l.empty()) take(l);
      start = end + 1;
    }
    // The file's plating is filled in only after the last line, since a comment anywhere may set
    // it. A tool's own plating, copied into the hole by hit, takes precedence.
    for (kel_drill_hole &h : result_.holes)
      if (h.plating == kel_plating_unknown) h.plating = result_.plating;
    for (kel_drill_slot &s : result_.slots)
      if (s.plating == kel_plating_unknown) s.plating = result_.plating;
    return result_;
  }

 private:
  struct tool {
    // Millimetres; -1 means that no C word has been seen yet, which define checks at its end.
    double diameter = -1;
    kel_plating plating = kel_plating_unknown;
  };

  // line_ is counted before a line is taken, so the message names the current line, starting from
  // 1.
  [[noreturn]] void refuse(const std::string &what) const {
    kel::fatal(MSG_EXCELLON_AT, name_.c_str(), line_, what.c_str());
  }

  void comment(const std::string &c) {
    std::string body = upper(c.substr(1));
    const size_t first = body.find_first_not_of(' ');
    body = first == std::string::npos ? std::string() : body.substr(first);
    if (starts(body, "FILE_FORMAT=")) {
      int i = 0, d = 0;
      char colon = 0;
      // The 12 is the length of "FILE_FORMAT=". For "FILE_FORMAT=3:3" both counts become 3. The
      // sum stays within the 15 digits that number accepts.
      if (sscanf(body.c_str() + 12, "%d%c%d", &i, &colon, &d) != 3 || colon != ':' || i < 0 || d < 0 || i + d > 15 ||
          i + d == 0)
        refuse("FILE_FORMAT \"" + c.substr(c.find('=') + 1) + "\" is not INTEGER:DECIMAL digits");
      digits_[0] = i;
      digits_[1] = d;
      // Keeps a later METRIC or INCH from putting its default digits over these.
      digits_given_ = true;
    } else if (starts(body, "FORMAT={-:-/") && body.find("/ DECIMAL}") != std::string::npos) {
      decimal_ = true;  // KiCad's decimal form: a number without a point is whole
    } else if (starts(body, "#@! TF.FILEFUNCTION,")) {
      // An unrecognised function leaves the plating as the file name or an earlier comment set it.
      // The prefix here and in the next branch is 20 characters long.
      const kel_plating p = plating_of(body.substr(20));
      if (p != kel_plating_unknown) result_.plating = p;
    } else if (starts(body, "#@! TA.APERFUNCTION,")) {
      // Held for the next tool definition, which takes it and clears it. An unrecognised function
      // clears it too.
      next_plating_ = plating_of(body.substr(20));
    }
  }

  // METRIC or INCH with its options: LZ, TZ and a format of zeros (000.000).
  void units(const std::string &l, bool metric) {
    metric_ = metric;
    if (!digits_given_) {
      digits_[0] = metric ? 3 : 2;
      digits_[1] = metric ? 3 : 4;
    }
    // Each turn handles the text between one comma and the next; without a comma, the zeros mode
    // stays as it was.
    size_t at = l.find(',');
    while (at != std::string::npos) {
      const size_t next = l.find(',', at + 1);
      const std::string option = l.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (option == "LZ" || option == "TZ") {
        leading_ = option == "LZ";
      } else if (!option.empty() && option.find_first_not_of("0.") == std::string::npos &&
                 option.find('.') == option.rfind('.') && option.find('.') != std::string::npos) {
        // "000.000" has its point at 3 and size 7, giving 3 integer and 7 - 3 - 1 = 3 decimal
        // digits.
        digits_[0] = static_cast<int>(option.find('.'));
        digits_[1] = static_cast<int>(option.size() - option.find('.') - 1);
        if (digits_[0] + digits_[1] > 15) refuse("format \"" + option + "\" has more than 15 digits");
        digits_given_ = true;
      } else {
        refuse("unknown option \"" + option + "\" of " + (metric ? "METRIC" : "INCH"));
      }
      at = next;
    }
  }

  // A number of the line from at: a sign, digits and at most one point. Coordinates without a
  // point are read by the zeros and digits of the format; diameters always as written. mm.
  double number(const std::string &l, size_t *at, bool coordinate) {
    size_t k = *at;
    bool negative = false;
    if (k < l.size() && (l[k] == '+' || l[k] == '-')) negative = l[k++] == '-';
    // find_first_not_of returns npos when the number runs to the end of the line; min turns that
    // into the size.
    const size_t end = std::min(l.find_first_not_of("0123456789.", k), l.size());
    const std::string text = l.substr(k, end - k);
    const size_t point = text.find('.');
    const size_t count = text.size() - (point == std::string::npos ? 0 : 1);
    // At most 15 digits keep the mantissa below 10^15, so even multiplied by 254 it fits in 64
    // bits.
    if (count == 0 || count > 15 || (point != std::string::npos && text.find('.', point + 1) != std::string::npos))
      refuse("number \"" + l.substr(*at, end - *at) + "\" is not " + (coordinate ? "a coordinate" : "a diameter"));
    int64_t mantissa = 0;
    for (const char c : text)
      if (c != '.') mantissa = mantissa * 10 + (c - '0');
    k = end;
    const int decimals = point == std::string::npos ? -1 : static_cast<int>(text.size() - point - 1);
    const int digit_count = static_cast<int>(count);
    *at = k;
    int scale = decimals;  // decimal digits: the value is mantissa / 10^scale
    // With leading zeros kept, the digits count from the left: "0125" at 3:3 has scale 4 - 3 = 1,
    // so 12.5. With trailing zeros kept they count from the right: "12500" has scale 3, also 12.5.
    // Leading mode can go negative: "01" has scale -2 + 1 = -1 and reads as 10.
    if (decimals < 0) {
      if (!coordinate || decimal_)
        scale = 0;
      else if (leading_)
        scale = digit_count - digits_[0];
      else
        scale = digits_[1];
    }
    // An inch is 254/10 mm, so inches multiply by the integer 254 and take one more decimal. At
    // 2:4 with trailing zeros, "10000" becomes 10000 * 254 / 10^5 = 25.4 mm.
    int64_t factor = metric_ ? 1 : 254;
    if (!metric_) ++scale;
    double value;
    if (scale >= 0) {
      double divisor = 1;
      for (int i = 0; i < scale; ++i) divisor *= 10;
      value = double(mantissa * factor) / divisor;
    } else {
      double multiplier = 1;
      for (int i = 0; i < -scale; ++i) multiplier *= 10;
      value = double(mantissa * factor) * multiplier;
    }
    return negative ? -value : value;
  }

  // A tool definition TnnC...: the diameter, other words (F, S, B, H, Z) passed over.
  void define(const std::string &l) {
    // The id stops growing once it reaches 100000. A digit left over is not a letter, so the word
    // loop below refuses the line.
    size_t k = 1;
    int id = 0;
    while (k < l.size() && std::isdigit(static_cast<unsigned char>(l[k])) && id < 100000) id = id * 10 + (l[k++] - '0');
    tool t;
    t.plating = next_plating_;
    // A plating comment applies to one definition only; a following tool without its own comment
    // falls back to the file's plating.
    next_plating_ = kel_plating_unknown;
    while (k < l.size()) {
      const char word = l[k++];
      if (!std::isalpha(static_cast<unsigned char>(word)))
        refuse("tool definition \"" + l + "\" is not TnnC<diameter>");
      if (word == 'C') {
        t.diameter = number(l, &k, false);
        if (!(t.diameter > 0)) refuse("tool T" + std::to_string(id) + " has a diameter of 0");
      } else {
        size_t end = l.find_first_not_of("+-0123456789.", k);
        k = end == std::string::npos ? l.size() : end;
      }
    }
    if (t.diameter < 0) refuse("tool T" + std::to_string(id) + " has no diameter (C)");
    // A repeated number replaces the earlier tool. Holes and slots already stored hold their own
    // copies of diameter and plating, so they don't change.
    tools_[id] = t;
  }

  void header(const std::string &l) {
    if (l == "M95" || l == "%") {
      in_header_ = false;
    } else if (starts(l, "METRIC")) {
      units(l, true);
    } else if (starts(l, "INCH")) {
      units(l, false);
    } else if (l == "M71") {
      units("METRIC", true);
    } else if (l == "M72") {
      units("INCH", false);
    } else if (starts(l, "FMAT,")) {
      if (l != "FMAT,1" && l != "FMAT,2") refuse("unknown format \"" + l + "\" (FMAT,1 or FMAT,2)");
    } else if (l == "ICI,ON" || l == "ICI") {
      incremental_ = true;
    } else if (l == "ICI,OFF") {
      incremental_ = false;
    } else if (l[0] == 'T' && l.size() > 1 && std::isdigit(static_cast<unsigned char>(l[1]))) {
      define(l);
    }
    // Other header commands set up the drilling machine (VER, DETECT, ATC, ...): passed over.
  }

  // X and Y words from at, each kept when not given; true when one was given.
  bool coordinates(const std::string &l, size_t *at, double *x, double *y) {
    // X is tried before Y, and at moves past what was read. In "Y1X2" the X is therefore left
    // over, and the caller refuses it as trailing text.
    bool given = false;
    for (const char axis : {'X', 'Y'}) {
      if (*at < l.size() && l[*at] == axis) {
        ++*at;
        const double value = number(l, at, true);
        double &target = axis == 'X' ? *x : *y;
        target = incremental_ ? target + value : value;
        given = true;
      }
    }
    return given;
  }

  const tool &selected() const {
    // body sets tool_ only to a number found in tools_, and entries are never removed, so the
    // lookup below succeeds.
    if (tool_ < 0) refuse("a hit before any tool is selected");
    return tools_.at(tool_);
  }

  void hit() {
    const tool &t = selected();
    kel_drill_hole h;
    h.x = x_;
    h.y = y_;
    h.diameter = t.diameter;
    h.tool = tool_;
    h.plating = t.plating;
    result_.holes.push_back(h);
  }

  // Runs from the given start to the current position, so coordinates must have moved x_ and y_ to
  // the end first.
  void slot(double x0, double y0) {
    const tool &t = selected();
    kel_drill_slot s;
    s.x[0] = x0;
    s.y[0] = y0;
    s.x[1] = x_;
    s.y[1] = y_;
    s.width = t.diameter;
    s.tool = tool_;
    s.plating = t.plating;
    result_.slots.push_back(s);
  }

  void body(const std::string &l) {
    if (l == "M30" || l == "M00") {
      ended_ = true;
      return;
    }
    if (l == "M48") {
      in_header_ = true;
      return;
    }
    if (l == "%" || l == "M95" || l == "M17" || l == "M16") {
      down_ = false;
      return;
    }
    if (l == "M15") {
      if (!routing_) refuse("M15 outside a route (G00 first)");
      down_ = true;
      return;
    }
    // A change of units in the body leaves the current position valid, as it is already in
    // millimetres.
    if (l == "M71") return units("METRIC", true);
    if (l == "M72") return units("INCH", false);
    if (l[0] == 'T') {
      size_t k = 1;
      int id = 0;
      while (k < l.size() && std::isdigit(static_cast<unsigned char>(l[k])) && id < 100000)
        id = id * 10 + (l[k++] - '0');
      if (k == 1) refuse("unknown command \"" + l + "\"");
      if (k < l.size() && l[k] == 'C')
        define(l);  // defined in the body: selected too
      else if (k != l.size())
        refuse("tool selection \"" + l + "\" is not Tnn");
      // T0 puts the tool away: a hit or slot is then refused until another tool is selected.
      if (id == 0) {
        tool_ = -1;
        return;
      }
      if (!tools_.count(id)) refuse("tool T" + std::to_string(id) + " is not defined");
      tool_ = id;
      return;
    }
    size_t k = 0;
    // -1 stands for a line without a G code, which is a plain hit or a G85 slot.
    int g = -1;
    if (l[0] == 'G') {
      k = 1;
      g = 0;
      while (k < l.size() && std::isdigit(static_cast<unsigned char>(l[k])) && g < 1000) g = g * 10 + (l[k++] - '0');
      if (k == 1) refuse("unknown command \"" + l + "\"");
      const std::string code = l.substr(0, k);
      if (g == 90 || g == 91) {
        incremental_ = g == 91;
        if (k != l.size()) refuse("unknown command \"" + l + "\"");
        return;
      }
      if (g == 5 || g == 81) {
        routing_ = down_ = false;
        if (k == l.size()) return;
        g = -1;  // coordinates after G05 are a hit
      } else if (g == 0) {
        routing_ = true;
        down_ = false;
      } else if (g != 1) {
        refuse("unknown command \"" + code + "\"");
      }
    }
    // The start is saved before coordinates overwrites the position, because a G01 slot needs both
    // ends.
    const double x0 = x_, y0 = y_;
    if (!coordinates(l, &k, &x_, &y_)) refuse("unknown command \"" + l + "\"");
    if (g == 1) {
      if (!routing_ || !down_) refuse("G01 line with the tool up (M15 first)");
      slot(x0, y0);
      if (k != l.size()) refuse("unknown command \"" + l.substr(k) + "\" after a routed line");
      return;
    }
    if (g == 0) {
      if (k != l.size()) refuse("unknown command \"" + l.substr(k) + "\" after G00");
      return;
    }
    // Route mode lasts until G05 or G81, so bare coordinates after a G00 are refused rather than
    // drilled.
    if (routing_) refuse("a hit inside a route (G05 ends it)");
    if (k == l.size()) return hit();
    if (l.compare(k, 3, "G85") != 0) refuse("unknown command \"" + l.substr(k) + "\" after a hit");
    k += 3;
    const double sx = x_, sy = y_;
    // The end is read from the slot's start: in "X10Y5G85X20" the missing Y stays 5, and in
    // incremental mode the end is an offset from the start.
    if (!coordinates(l, &k, &x_, &y_)) refuse("G85 slot without its end");
    if (k != l.size()) refuse("unknown command \"" + l.substr(k) + "\" after a slot");
    slot(sx, sy);
  }

  void take(const std::string &raw) {
    // Comments go first, so they may stand before M48, and unchanged, so that messages quote them
    // as written.
    if (raw[0] == ';') return comment(raw);
    const std::string l = upper(raw);
    if (!started_) {
      if (l != "M48") refuse("a drill file begins with M48, not \"" + raw + "\"");
      started_ = in_header_ = true;
      return;
    }
    if (in_header_)
      header(l);
    else
      body(l);
  }

  std::string name_;
  kel_drill_file result_;
  unsigned long line_ = 0;
  bool started_ = false, in_header_ = false, ended_ = false;
  bool metric_ = false, leading_ = true, incremental_ = false, digits_given_ = false, decimal_ = false;
  bool routing_ = false, down_ = false;
  // Integer and decimal digits of a coordinate without a point; these starting values equal the
  // INCH default in units.
  int digits_[2] = {2, 4};
  std::map<int, tool> tools_;
  // -1 while no tool is selected.
  int tool_ = -1;
  double x_ = 0, y_ = 0;
  kel_plating next_plating_ = kel_plating_unknown;
};

}  // namespace

// A new reader for each call keeps units, tools and position from passing between files.
kel_drill_file kel_parse_excellon(const std::string &text, const char *name) { return reader(name).read(text); }

kel_drill_file kel_read_excellon(const char *file) {
  // Binary mode keeps the bytes as they are; read strips the carriage returns itself.
  std::ifstream in(file, std::ios::binary);
  if (!in) kel::fatal(MSG_EXCELLON_CANT_READ, file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) kel::fatal(MSG_EXCELLON_CANT_READ, file);
  return kel_parse_excellon(text, file);
}
