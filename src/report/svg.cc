/*
 * Turns data into a standalone SVG plot, written as text. The fit functions choose an axis range,
 * px and py map values on it to pixels, and the drawing calls append markup to body_, so a later
 * shape lies over an earlier one. Marker positions and text boxes are remembered as they are
 * drawn, and label() avoids only those already there; markers and vertical lines therefore belong
 * before the labels that should keep clear of them. Captions of horizontal lines wait until
 * render(), when all the rest is known. render() puts the frame and grid beneath the body, and the
 * captions and legend after it.
 */
#include "report/svg.h"

#include <cstdint>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/explain.h"

namespace corvel::report {
namespace {

constexpr double kWidth = 780, kHeight = 380;
constexpr double kLeft = 72, kRight = 200, kTop = 16, kBottom = 52;
// SVG's y grows downwards, so kY0 = 328 is the foot of the plot and kY1 = 16 its top. The plot
// runs from x = 72 to 580, and the legend uses the margin to its right.
constexpr double kX0 = kLeft, kX1 = kWidth - kRight, kY0 = kHeight - kBottom, kY1 = kTop;
constexpr size_t kLegendChars = 30;  // per line of a legend entry, two lines at most

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Rounds range / target up to 1, 2, 2.5, 5 or 10 times a power of ten. A range of 37 with target 5
// gives raw 7.4 and a step of 10; a range of 11 gives raw 2.2 and a step of 2.5. The range must be
// above zero, since its logarithm is taken.
double nice_step(double range, int target) {
  const double raw = range / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (f * mag >= raw) return f * mag;
  return 10 * mag;
}

// Scales by size alone: 12000 is written as 12 with a k, while 9000 is written in full.
std::string tick_text(double v) {
  if (std::fabs(v) >= 1e6) return fmt(v / 1e6) + "M";
  if (std::fabs(v) >= 1e4) return fmt(v / 1e3) + "k";
  return fmt(v);
}

std::vector<double> ticks(const Axis& a) {
  std::vector<double> out;
  if (a.kind == Axis::Kind::log2) {
    // The ends of a log axis are whole powers, so rounding only removes the floating-point error
    // of the logarithm.
    const int lo = static_cast<int>(std::round(std::log2(a.lo))), hi = static_cast<int>(std::round(std::log2(a.hi)));
    // Over more than ten doublings every second power is marked: 1 to 4096 gives 1, 4, 16 and so
    // on up to 4096.
    const int every = hi - lo > 10 ? 2 : 1;
    for (int e = lo; e <= hi; e += every) out.push_back(std::pow(2.0, e));
  } else if (a.kind == Axis::Kind::log10) {
    const int lo = static_cast<int>(std::round(std::log10(a.lo))), hi = static_cast<int>(std::round(std::log10(a.hi)));
    for (int e = lo; e <= hi; ++e) {
      out.push_back(std::pow(10.0, e));
      // Up to two decades also get ticks at 2 and 5: 10 to 1000 gives 10, 20, 50, 100, 200, 500,
      // 1000. The test e < hi keeps 2000 and 5000 off the top.
      if (hi - lo <= 2 && e < hi)
        for (double f : {2.0, 5.0}) out.push_back(f * std::pow(10.0, e));
    }
    std::sort(out.begin(), out.end());
  } else {
    const double step = nice_step(a.hi - a.lo, 5);
    // Repeated adding gathers rounding error, so the limit has a tiny slack that keeps the last
    // tick, and a value that should be zero is set to exactly 0.
    for (double v = std::ceil(a.lo / step) * step; v <= a.hi + step * 1e-9; v += step)
      out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return out;
}

// At most `n` bytes of UTF-8 text, cut at a character boundary, with an ellipsis.
std::string shorten(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // The ellipsis is counted as one character. UTF-8 continuation bytes have the form 10xxxxxx, so
  // the cut moves back until the first byte dropped starts a character.
  size_t cut = n - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

// Both kinds of quote are escaped, so the result fits in attribute values as well as in element
// text. Bytes of 0x80 and above pass unchanged; the unsigned cast keeps them from comparing as
// negative, and so below 0x20, where char is signed.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters have no place in markup; a name that holds one is shown with '?'.
        out += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? '?' : c;
    }
  }
  return out;
}

Axis fit_axis(std::string label, const std::vector<double>& values, bool zero, bool may_log) {
  Axis a;
  a.label = std::move(label);
  double lo = INFINITY, hi = -INFINITY, pos_lo = INFINITY;
  for (double v : values) {
    // NaN and infinite values are left out, since one of them would spoil the range for all the
    // others.
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (v > 0) pos_lo = std::min(pos_lo, v);
  }
  // No finite value at all: a 0 to 1 axis still lets the chart be drawn.
  if (!std::isfinite(lo)) {
    a.lo = 0;
    a.hi = 1;
    return a;
  }
  // The ratio uses the smallest positive value, so a zero among the data does not rule out a log
  // scale. Values from 3 to 2000 have a ratio of about 667 and get the decades 1 to 10000; 3 to
  // 200 stays linear.
  if (may_log && std::isfinite(pos_lo) && hi / pos_lo > 100) {
    a.kind = Axis::Kind::log10;
    a.lo = std::pow(10.0, std::floor(std::log10(pos_lo)));
    a.hi = std::pow(10.0, std::ceil(std::log10(hi)));
    if (a.hi <= a.lo) a.hi = a.lo * 10;
    return a;
  }
  if (zero) lo = std::min(lo, 0.0);
  // Equal ends would give nice_step a zero range. A lone 40 opens to 20 to 60 when zero is not
  // asked for, and all zeros become 0 to 1.
  if (hi == lo) {
    hi = lo == 0 ? 1 : lo + std::fabs(lo) * 0.5;
    if (!zero) lo -= std::fabs(lo) * 0.5;
  }
  const double step = nice_step(hi - lo, 5);
  // Rounding outwards to whole steps puts a tick at each end: 3 to 47 has a step of 10 and becomes
  // 0 to 50.
  a.lo = std::floor(lo / step) * step;
  a.hi = std::ceil(hi / step) * step;
  if (a.hi <= a.lo) a.hi = a.lo + step;
  return a;
}

// Unlike fit_axis, this does not round the upper end to a tick step, so the latest time can lie
// exactly on the right edge and the last tick somewhat before it.
Axis fit_time_axis(std::string label, const std::vector<double>& values) {
  Axis a;
  a.label = std::move(label);
  for (double v : values)
    if (std::isfinite(v)) a.hi = std::max(a.hi, v);
  if (!(a.hi > 0)) a.hi = 1;
  return a;
}

// Widens to whole powers of two: 3 to 100 becomes 2 to 128. Zero and negative values have no
// logarithm and are skipped; with nothing left, both ends start at 1.
Axis fit_log2_axis(std::string label, const std::vector<double>& values) {
  Axis a;
  a.label = std::move(label);
  a.kind = Axis::Kind::log2;
  double lo = INFINITY, hi = 0;
  for (double v : values)
    if (std::isfinite(v) && v > 0) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!std::isfinite(lo)) lo = hi = 1;
  a.lo = std::pow(2.0, std::floor(std::log2(lo)));
  a.hi = std::pow(2.0, std::ceil(std::log2(hi)));
  // A single power of two would give an axis of no length, so it opens by one doubling each way: 8
  // becomes 4 to 16, and the empty case 0.5 to 2.
  if (a.hi <= a.lo) {
    a.lo = std::max(a.lo / 2, 0.5);
    a.hi *= 2;
  }
  return a;
}

Chart::Chart(std::string id, std::string title, Axis x, Axis y)
    : id_(std::move(id)), title_(std::move(title)), x_(std::move(x)), y_(std::move(y)) {}

// Position along the axis, 0 at a.lo and 1 at a.hi; the two must differ. The base of the logarithm
// cancels out, so one formula serves log2 and log10: 100 on an axis of 1 to 10000 gives 0.5.
// Raising v to a.lo keeps zero and negative values out of the logarithm and places them at the low
// end.
static double along(const Axis& a, double v) {
  if (a.kind == Axis::Kind::linear) return (v - a.lo) / (a.hi - a.lo);
  return (std::log(std::max(v, a.lo)) - std::log(a.lo)) / (std::log(a.hi) - std::log(a.lo));
}

// Values off the axis stop 2 % outside the frame, about 10 px across and 6 px up or down, so they
// show as beyond the range without running into the rest of the page.
double Chart::px(double x) const { return kX0 + std::clamp(along(x_, x), -0.02, 1.02) * (kX1 - kX0); }
// kY1 - kY0 is negative, which turns the axis over so that larger values lie higher.
double Chart::py(double y) const { return kY0 + std::clamp(along(y_, y), -0.02, 1.02) * (kY1 - kY0); }

// Here s is the circle's radius and half the square's side, while the points of the diamond and
// triangle reach 1.3 times as far. extra becomes a child element and must already be markup, such
// as the result of title_of.
std::string Chart::shape_markup(double cx, double cy, Shape shape, double s, const std::string& stroke,
                                const std::string& fill, const std::string& extra) const {
  const std::string paint = " fill=\"" + fill + "\" stroke=\"" + stroke + "\" stroke-width=\"1.6\"";
  switch (shape) {
    case Shape::diamond:
      return "<path d=\"M" + num(cx) + " " + num(cy - s * 1.3) + "L" + num(cx + s * 1.3) + " " + num(cy) + "L" + num(cx) +
             " " + num(cy + s * 1.3) + "L" + num(cx - s * 1.3) + " " + num(cy) + "Z\"" + paint + ">" + extra + "</path>";
    case Shape::triangle:
      return "<path d=\"M" + num(cx) + " " + num(cy - s * 1.3) + "L" + num(cx + s * 1.2) + " " + num(cy + s) + "L" +
             num(cx - s * 1.2) + " " + num(cy + s) + "Z\"" + paint + ">" + extra + "</path>";
    case Shape::square:
      return "<rect x=\"" + num(cx - s) + "\" y=\"" + num(cy - s) + "\" width=\"" + num(2 * s) + "\" height=\"" +
             num(2 * s) + "\"" + paint + ">" + extra + "</rect>";
    default:
      return "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) + "\" r=\"" + num(s) + "\"" + paint + ">" + extra +
             "</circle>";
  }
}

// Browsers show a title child as the shape's hover text; an empty tooltip adds no element.
static std::string title_of(const std::string& tooltip) {
  return tooltip.empty() ? std::string() : "<title>" + xml_escape(tooltip) + "</title>";
}

void Chart::line(const std::vector<std::pair<double, double>>& points, const std::string& colour, double width,
                 bool dashed, const std::string& tooltip, double opacity) {
  // One point makes no line, so a series of one shows only if the caller also draws its marker.
  if (points.size() < 2) return;
  std::string d;
  // The points are joined in the order given, so a curve needs them sorted by the caller.
  for (const auto& [x, y] : points) d += (d.empty() ? "M" : "L") + num(px(x)) + " " + num(py(y));
  body_ += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) + "\"" +
           (dashed ? " stroke-dasharray=\"5 4\"" : "") +
           (opacity < 1 ? " stroke-opacity=\"" + num(opacity) + "\"" : std::string()) + ">" + title_of(tooltip) +
           "</path>\n";
}

void Chart::marker(double x, double y, Shape shape, const std::string& stroke, const std::string& fill,
                   const std::string& tooltip, double size) {
  body_ += shape_markup(px(x), py(y), shape, size, stroke, fill, title_of(tooltip)) + "\n";
  // Kept in pixels, for label() and line_labels_markup() to steer around.
  marks_.emplace_back(px(x), py(y));
}

// The ring has a fixed radius of 10 px around a marker and is not recorded, so it does not push
// labels away.
void Chart::ring(double x, double y, const std::string& colour, const std::string& tooltip) {
  body_ += "<circle cx=\"" + num(px(x)) + "\" cy=\"" + num(py(y)) + "\" r=\"10\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"2\" stroke-dasharray=\"3 2\">" + title_of(tooltip) + "</circle>\n";
}

// The comparisons are strict, so boxes that only share an edge do not overlap.
bool Chart::Box::overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }

bool Chart::free(const Box& b) const {
  return std::none_of(taken_.begin(), taken_.end(), [&b](const Box& t) { return t.overlaps(b); });
}

// The text width is estimated at 5.6 px per byte, as no font can be measured here: five letters
// count as 28 px. Text with multi-byte characters is therefore given more room than its character
// count suggests.
void Chart::label(double x, double y, const std::string& text, const std::string& colour) {
  // Above right of the marker, else below right, above left, below left; a
  // label with no free place is left out (the marker's tooltip still says it).
  const double cx = px(x), cy = py(y), w = 5.6 * static_cast<double>(text.size()), h = 10;
  const struct {
    double dx, dy;
    bool end;
  } places[] = {{7, -7, false}, {7, 14, false}, {-7, -7, true}, {-7, 14, true}};
  for (const auto& p : places) {
    // Text anchored at its end runs leftwards from cx + dx, so its box starts a full width
    // earlier. With a 28 px label on a marker at x = 100, the right-hand box spans 107 to 135 and
    // the left-hand one 65 to 93.
    const double left = p.end ? cx + p.dx - w : cx + p.dx;
    const Box box{left, cy + p.dy - h, left + w, cy + p.dy + 2};
    if (!free(box)) continue;
    // Nor on another marker, where one is down already.
    const bool covers = std::any_of(marks_.begin(), marks_.end(), [&box](const auto& m) {
      // The 4 px margin must stay below the 7 px sideways offset in places; otherwise the label's
      // own marker would rule out every place.
      return m.first > box.x0 - 4 && m.first < box.x1 + 4 && m.second > box.y0 - 4 && m.second < box.y1 + 4;
    });
    if (covers) continue;
    taken_.push_back(box);
    body_ += "<text x=\"" + num(cx + p.dx) + "\" y=\"" + num(cy + p.dy) + "\" font-size=\"10\"" +
             (p.end ? " text-anchor=\"end\"" : "") + " fill=\"" + colour + "\">" + xml_escape(text) + "</text>\n";
    return;
  }
}

void Chart::hline(double y, const std::string& text, const std::string& colour) {
  const double v = py(y);
  body_ += "<line x1=\"" + num(kX0) + "\" x2=\"" + num(kX1) + "\" y1=\"" + num(v) + "\" y2=\"" + num(v) + "\" stroke=\"" +
           colour + "\" stroke-width=\"1.5\" stroke-dasharray=\"8 4\">" + title_of(text) + "</line>\n";
  // Only the line is drawn now. Its caption is placed in render(), so it can avoid markers and
  // labels added after this call.
  line_labels_.push_back({v, text, colour});
}

std::string Chart::line_labels_markup() const {
  std::string out;
  // Held locally rather than in taken_, so render() leaves the chart unchanged and can be called
  // again with the same result.
  std::vector<Box> placed;
  for (const LineLabel& l : line_labels_) {
    const double w = 6.6 * static_cast<double>(l.text.size());
    struct Place {
      bool right;
      double baseline;
    };
    // In order of preference: above the line at the right, above at the left, then below at the
    // right and left.
    const Place places[] = {{true, l.y - 5}, {false, l.y - 5}, {true, l.y + 14}, {false, l.y + 14}};
    const Place* best = nullptr;
    size_t fewest = SIZE_MAX;
    for (const Place& p : places) {
      const double x0 = p.right ? kX1 - 4 - w : kX0 + 4;
      const Box box{x0, p.baseline - 11, x0 + w, p.baseline + 3};
      // Skips a place that leaves the plot. For a line at y = 20 the box above would start at 4,
      // over the top edge at 16, so only the places below remain.
      if (box.y0 < kY1 || box.y1 > kY0) continue;
      bool clash = !free(box);
      for (const Box& b : placed) clash = clash || b.overlaps(box);
      if (clash) continue;
      // Other text rules a place out, while markers only count against it. The place covering
      // fewest wins, and on a tie the earlier one stays, because the comparison below is strict.
      size_t covered = 0;
      for (const auto& [mx, my] : marks_) covered += mx > box.x0 - 6 && mx < box.x1 + 6 && my > box.y0 - 6 && my < box.y1 + 6;
      if (covered < fewest) {
        fewest = covered;
        best = &p;
      }
      if (covered == 0) break;
    }
    // With all four places ruled out the caption is still written, above right, even over other
    // text; label() would leave its text out.
    const Place fallback{true, l.y - 5};
    const Place& p = best ? *best : fallback;
    const double x0 = p.right ? kX1 - 4 - w : kX0 + 4;
    placed.push_back({x0, p.baseline - 11, x0 + w, p.baseline + 3});
    out += "<text x=\"" + num(p.right ? kX1 - 4 : kX0 + 4) + "\" y=\"" + num(p.baseline) + "\" font-size=\"11\"" +
           (p.right ? " text-anchor=\"end\"" : "") + " fill=\"" + l.colour + "\">" + xml_escape(l.text) + "</text>\n";
  }
  return out;
}

void Chart::vline(double x, const std::string& text, const std::string& colour) {
  const double v = px(x);
  body_ += "<line x1=\"" + num(v) + "\" x2=\"" + num(v) + "\" y1=\"" + num(kY0) + "\" y2=\"" + num(kY1) + "\" stroke=\"" +
           colour + "\" stroke-width=\"1.5\" stroke-dasharray=\"8 4\">" + title_of(text) + "</line>\n";
  // Labels stack upwards from the foot of the plot, where curves that rise
  // with load rarely are, and sit left of a line in the right half, so
  // neither each other nor the legend covers them.
  const bool right = v > (kX0 + kX1) / 2;
  // Each further line moves its label up 14 px: the baselines are 322, 308, 294.
  const double ty = kY0 - 6 - 14 * vlines_++, w = 6.2 * static_cast<double>(text.size());
  // The box is recorded without testing whether it is free, so labels drawn later give way to it,
  // but those drawn earlier do not.
  taken_.push_back(right ? Box{v - 4 - w, ty - 11, v - 4, ty + 3} : Box{v + 4, ty - 11, v + 4 + w, ty + 3});
  body_ += "<text x=\"" + num(right ? v - 4 : v + 4) + "\" y=\"" + num(ty) + "\" font-size=\"11\"" +
           (right ? " text-anchor=\"end\"" : "") + " fill=\"" + colour + "\">" + xml_escape(text) + "</text>\n";
}

void Chart::region(double x0, double x1, const std::string& text, const std::string& colour) {
  // The ends may come in either order. They are held to the frame because px can return positions
  // just outside it; a region wholly beyond one side ends up with b at or below a and is not
  // drawn.
  const double a = std::max(kX0, std::min(px(x0), px(x1))), b = std::min(kX1, std::max(px(x0), px(x1)));
  if (!(b > a)) return;
  body_ += "<rect x=\"" + num(a) + "\" y=\"" + num(kY1) + "\" width=\"" + num(b - a) + "\" height=\"" +
           num(kY0 - kY1) + "\" fill=\"" + colour + "\" fill-opacity=\"0.12\">" + title_of(text) + "</rect>\n";
}

void Chart::bar(double x0, double x1, double y, double thick, const std::string& colour, const std::string& tooltip) {
  // A bar is at least 0.8 px wide, so a very short span remains visible.
  const double a = px(x0), b = std::max(px(x1), a + 0.8);
  body_ += "<rect x=\"" + num(a) + "\" y=\"" + num(py(y) - thick / 2) + "\" width=\"" + num(b - a) + "\" height=\"" +
           num(thick) + "\" fill=\"" + colour + "\">" + title_of(tooltip) + "</rect>\n";
}

std::string Chart::render() const {
  std::string s = "<svg id=\"" + xml_escape(id_) + "\" class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  num(kWidth) + " " + num(kHeight) + "\" role=\"img\" aria-labelledby=\"" + xml_escape(id_) +
                  "-title\" font-family=\"sans-serif\" font-size=\"11\">\n";
  // The svg element names this title through aria-labelledby, so each chart on a page needs its
  // own id.
  s += "<title id=\"" + xml_escape(id_) + "-title\">" + xml_escape(title_) + "</title>\n";
  s += "<rect x=\"" + num(kX0) + "\" y=\"" + num(kY1) + "\" width=\"" + num(kX1 - kX0) + "\" height=\"" + num(kY0 - kY1) +
       "\" fill=\"#fff\" stroke=\"#888\"/>\n";
  for (double t : ticks(x_)) {
    const double v = px(t);
    s += "<line x1=\"" + num(v) + "\" x2=\"" + num(v) + "\" y1=\"" + num(kY0) + "\" y2=\"" + num(kY1) +
         "\" stroke=\"#e4e4e4\"/><text x=\"" + num(v) + "\" y=\"" + num(kY0 + 15) + "\" text-anchor=\"middle\">" +
         tick_text(t) + "</text>\n";
  }
  for (double t : ticks(y_)) {
    const double v = py(t);
    s += "<line x1=\"" + num(kX0) + "\" x2=\"" + num(kX1) + "\" y1=\"" + num(v) + "\" y2=\"" + num(v) +
         "\" stroke=\"#e4e4e4\"/><text x=\"" + num(kX0 - 6) + "\" y=\"" + num(v + 4) + "\" text-anchor=\"end\">" +
         tick_text(t) + "</text>\n";
  }
  auto scale_note = [](const Axis& a) {
    return a.kind == Axis::Kind::linear ? std::string() : std::string(" (log scale)");
  };
  s += "<text x=\"" + num((kX0 + kX1) / 2) + "\" y=\"" + num(kHeight - 12) + "\" text-anchor=\"middle\" font-size=\"12\">" +
       xml_escape(x_.label + scale_note(x_)) + "</text>\n";
  // The rotation is about the translated origin, so the label reads upwards, centred on the height
  // of the plot.
  s += "<text transform=\"translate(16 " + num((kY0 + kY1) / 2) + ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\">" +
       xml_escape(y_.label + scale_note(y_)) + "</text>\n";
  // After the grid, so that the grid lines do not cross the data.
  s += body_;
  s += line_labels_markup();
  double ly = kY1 + 8;
  for (const LegendEntry& e : legend_) {
    const double lx = kX1 + 14;
    if (e.line)
      s += "<line x1=\"" + num(lx - 6) + "\" x2=\"" + num(lx + 10) + "\" y1=\"" + num(ly) + "\" y2=\"" + num(ly) +
           "\" stroke=\"" + e.stroke + "\" stroke-width=\"2\"" + (e.dashed ? " stroke-dasharray=\"5 3\"" : "") + "/>";
    else
      s += shape_markup(lx + 2, ly, e.shape, 5, e.stroke, e.fill, "");
    // A long entry wraps onto a second line rather than losing its end.
    std::string first = e.text, second;
    if (first.size() > kLegendChars) {
      // Looks for the last space at or before byte 30 and cuts at 30 if there is none. A 40-byte
      // entry with its last such space at 27 gives a first line of 27 bytes and a second of 12.
      size_t cut = first.rfind(' ', kLegendChars);
      if (cut == std::string::npos || cut == 0) cut = kLegendChars;
      // Taken before first is shortened, since it reads the text from the cut onwards. The added
      // comparison skips the space at the break.
      second = shorten(first.substr(cut + (first[cut] == ' ')), kLegendChars);
      first = first.substr(0, cut);
    }
    s += "<text x=\"" + num(lx + 16) + "\" y=\"" + num(ly + 4) + "\">" + xml_escape(first);
    if (!second.empty()) s += "<tspan x=\"" + num(lx + 16) + "\" dy=\"13\">" + xml_escape(second) + "</tspan>";
    s += "</text>\n";
    // A wrapped entry takes 13 px more, matching the dy of its second line.
    ly += second.empty() ? 18 : 31;
  }
  return s + "</svg>\n";
}

}  // namespace corvel::report
