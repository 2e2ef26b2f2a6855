// Plot primitives for the page: an x/y chart drawn as inline SVG, with linear,
// log10 or log2 axes, markers that each carry a tooltip (an SVG <title>, shown
// by every browser without script), lines, reference lines and a legend.
//
// Every text that reaches the markup (labels, tooltips, run names) is escaped
// here, so callers pass plain text.
//
// Pure; thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::report {

// Escapes text for HTML and SVG element content and attribute values.
std::string xml_escape(std::string_view text);

struct Axis {
  enum class Kind { linear, log10, log2 };
  std::string label;
  Kind kind = Kind::linear;
  double lo = 0, hi = 1;
};

// An axis that shows every given value (non-finite ones are ignored; log axes
// ignore values <= 0). `zero` starts a linear axis at 0; `may_log` switches to
// a log10 axis when the values span more than two decades.
Axis fit_axis(std::string label, const std::vector<double>& values, bool zero, bool may_log);
// A time axis: from 0 to exactly the latest value, so a 150 s run does not
// draw to 200 s.
Axis fit_time_axis(std::string label, const std::vector<double>& values);
// A log2 axis for concurrencies (powers of two at the ends).
Axis fit_log2_axis(std::string label, const std::vector<double>& values);

enum class Shape { circle, diamond, triangle, square };

struct LegendEntry {
  std::string text;
  std::string stroke, fill;
  Shape shape = Shape::circle;
  bool line = false;    // a line sample instead of a marker
  bool dashed = false;
};

class Chart {
 public:
  // `id` becomes the svg element's id; `title` its accessible title.
  Chart(std::string id, std::string title, Axis x, Axis y);

  void line(const std::vector<std::pair<double, double>>& points, const std::string& colour, double width = 1.5,
            bool dashed = false, const std::string& tooltip = "", double opacity = 1);
  void marker(double x, double y, Shape shape, const std::string& stroke, const std::string& fill,
              const std::string& tooltip, double size = 5);
  // A dashed ring around a marker: the point's figures are suspect.
  void ring(double x, double y, const std::string& colour, const std::string& tooltip);
  // A small text beside a marker, at the first place around it that no
  // earlier label, line label or other marker takes; left out when there is
  // none.
  void label(double x, double y, const std::string& text, const std::string& colour);
  // A dashed line across the plot at height y. Its words are placed when the
  // chart is drawn, at the end of the line (right, then left; above, then
  // below) that covers the fewest markers and no other label.
  void hline(double y, const std::string& text, const std::string& colour);
  void vline(double x, const std::string& text, const std::string& colour);
  // A shaded region from x0 to x1 over the plot's whole height (drawn under
  // what comes after it), with its words in the top corner.
  void region(double x0, double x1, const std::string& text, const std::string& colour);
  // A horizontal bar from x0 to x1 at height y, `thick` pixels tall.
  void bar(double x0, double x1, double y, double thick, const std::string& colour, const std::string& tooltip);
  void legend(std::vector<LegendEntry> entries) { legend_ = std::move(entries); }

  std::string render() const;

 private:
  double px(double x) const;
  double py(double y) const;
  std::string shape_markup(double cx, double cy, Shape shape, double size, const std::string& stroke,
                           const std::string& fill, const std::string& extra) const;

  // A text's place in pixels, so labels do not land on each other.
  struct Box {
    double x0, y0, x1, y1;
    bool overlaps(const Box& o) const;
  };
  bool free(const Box& b) const;

  std::string id_, title_;
  Axis x_, y_;
  std::string body_;
  std::vector<LegendEntry> legend_;
  std::vector<Box> taken_;  // labels placed so far
  std::vector<std::pair<double, double>> marks_;  // marker centres, in pixels
  struct LineLabel {
    double y;  // the line's height in pixels
    std::string text, colour;
  };
  std::vector<LineLabel> line_labels_;
  std::string line_labels_markup() const;
  int vlines_ = 0;
};

}  // namespace corvel::report
