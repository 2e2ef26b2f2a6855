/*
 * Parses the text of a metrics page into the samples of recognised families and counts the lines
 * it had to refuse. parse_page() cuts the text into lines and passes each to read_line(), which
 * walks it with a Cursor, checks labels, value and timestamp, and returns a LineKind that picks
 * the counter or stores the sample. A bad line costs only itself; only an oversized page is
 * refused whole. One Sample and one label vector are reused from line to line.
 */
#include "gauges/page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "util/utf8.h"

namespace corvel::gauges {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool label_start(char c) { return c != ':' && name_start(c); }
bool label_char(char c) { return c != ':' && name_char(c); }

// A cursor over one line; every read stops at its end.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  // The '\0' at the end matches no character class or delimiter tested here, so a truncated line
  // fails the ordinary checks.
  char peek() const { return done() ? '\0' : s[i]; }
  void skip_blanks() {
    while (!done() && blank(s[i])) ++i;
  }
  std::string_view token() {  // up to the next blank
    size_t from = i;
    while (!done() && !blank(s[i])) ++i;
    return s.substr(from, i - from);
  }
};

struct Label {
  // A view into the page text, valid only while that text is; the value owns its bytes because
  // unescaping can change them.
  std::string_view name;
  std::string value;  // unescaped
};

// Reads `{name="value",...}` (a trailing comma allowed) from just after the
// brace. False on anything else.
bool read_labels(Cursor& c, std::vector<Label>& labels) {
  for (;;) {
    c.skip_blanks();
    // Tested at the top of each round, which admits both {} and a trailing comma as in {a="b",}. A
    // lone comma as in {,} fails the name check below.
    if (c.peek() == '}') {
      ++c.i;
      return true;
    }
    if (!label_start(c.peek())) return false;
    size_t from = c.i;
    while (!c.done() && label_char(c.s[c.i])) ++c.i;
    std::string_view name = c.s.substr(from, c.i - from);
    c.skip_blanks();
    if (c.peek() != '=') return false;
    ++c.i;
    c.skip_blanks();
    if (c.peek() != '"') return false;
    ++c.i;
    std::string value;
    for (;;) {
      if (c.done()) return false;
      char ch = c.s[c.i++];
      // Only an unescaped quote ends the value; braces, commas and blanks inside it are plain
      // text.
      if (ch == '"') break;
      if (ch != '\\') {
        value += ch;
        continue;
      }
      if (c.done()) return false;
      char e = c.s[c.i++];
      if (e == 'n') value += '\n';
      else if (e == '\\' || e == '"') value += e;
      else return false;
    }
    for (const Label& l : labels)
      if (l.name == name) return false;
    labels.push_back({name, std::move(value)});
    c.skip_blanks();
    if (c.peek() == ',') {
      ++c.i;
    } else if (c.peek() != '}') {
      return false;
    }
  }
}

// A sample value: a decimal or exponent form, NaN or [+-]Inf. Nothing for
// anything else; a value beyond a double's range reads as infinite (and is
// skipped as such).
std::optional<double> read_value(std::string_view t) {
  // std::from_chars takes no leading plus, so "+1.5" is read as "1.5". "+-1" and a lone "+" keep
  // their sign and are refused below.
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  // The whole token has to be consumed: "12abc" stops at the a and is refused, as is an empty
  // token.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool timestamp(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

void append_escaped(std::string& out, std::string_view v) {
  for (char ch : v) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
}

enum class LineKind { skipped, malformed, non_finite, out_of_range, sample };

// Reads one line; fills `out` for a recognised sample.
LineKind read_line(std::string_view line, Sample& out, std::vector<Label>& labels) {
  Cursor c{line};
  c.skip_blanks();
  if (c.done() || c.peek() == '#') return LineKind::skipped;
  if (!name_start(c.peek())) return LineKind::malformed;
  size_t from = c.i;
  while (!c.done() && name_char(c.s[c.i])) ++c.i;
  // The lookup precedes the syntax checks, so a broken line of an unrecognised family counts as
  // skipped, not malformed.
  const Family* family = find_family(c.s.substr(from, c.i - from));
  // Unrecognised families are passed over unread: a page is mostly them.
  if (family == nullptr) return LineKind::skipped;
  labels.clear();
  // Marks where the name stopped. If skipping blanks does not move the cursor and no brace
  // follows, nothing separates name and value, as in "tgi_queue_size-5".
  const size_t name_end = c.i;
  c.skip_blanks();
  if (c.peek() == '{') {
    ++c.i;
    if (!read_labels(c, labels)) return LineKind::malformed;
    // A blank must follow the closing brace: {pod="a"}5 is malformed.
    if (!blank(c.peek())) return LineKind::malformed;
    c.skip_blanks();
  } else if (c.i == name_end) {
    return LineKind::malformed;  // the name runs into something else
  }
  std::optional<double> value = read_value(c.token());
  if (!value) return LineKind::malformed;
  c.skip_blanks();
  if (!c.done() && !timestamp(c.token())) return LineKind::malformed;
  c.skip_blanks();
  if (!c.done()) return LineKind::malformed;
  if (!std::isfinite(*value)) return LineKind::non_finite;
  // The limit of 1 holds for shares only: 1.2 is out of range for kv_usage but accepted for
  // running.
  if (*value < 0 || (is_share(family->meaning) && *value > 1)) return LineKind::out_of_range;

  out.family = family;
  out.value = *value;
  // Assigned and cleared afresh because the caller may pass in a Sample still holding an earlier
  // line's text.
  out.series.assign(family->name);
  out.replica.clear();
  // Empty braces leave no labels, so "tgi_queue_size{}" and "tgi_queue_size" get the same series
  // key.
  if (!labels.empty()) {
    out.series += '{';
    for (size_t k = 0; k < labels.size(); ++k) {
      if (k) out.series += ',';
      out.series += labels[k].name;
      out.series += "=\"";
      // Escaped again so that a quote inside a value cannot pass for the end of it, which could
      // make two different label sets share a key.
      append_escaped(out.series, labels[k].value);
      out.series += '"';
    }
    out.series += '}';
    // The key is written into JSON lines, which hold text.
    if (!util::is_valid_utf8(out.series)) return LineKind::malformed;
  }
  // In the table's order, so that the same replica reads the same whatever
  // order its labels come in.
  for (std::string_view name : kReplicaLabels) {
    // For pod="b",engine="0" the result is "engine=0,pod=b". Label names are unique within a line,
    // so each name adds at most one part.
    for (const Label& l : labels) {
      if (l.name != name) continue;
      if (!out.replica.empty()) out.replica += ',';
      out.replica += name;
      out.replica += '=';
      out.replica += l.value;
    }
  }
  return LineKind::sample;
}

}  // namespace

std::optional<Page> parse_page(std::string_view text) {
  // No value means the page was too large; an empty text gives a Page without samples.
  if (text.size() > kMaxPageBytes) return std::nullopt;
  Page page;
  std::unordered_set<std::string> seen;
  std::vector<Label> labels;
  Sample sample;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and the empty view then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (read_line(line, sample, labels)) {
      case LineKind::skipped:
        break;
      case LineKind::malformed:
        ++page.malformed;
        break;
      case LineKind::non_finite:
        ++page.non_finite;
        break;
      case LineKind::out_of_range:
        ++page.out_of_range;
        break;
      case LineKind::sample:
        // Tested before the repeat check, so seen never outgrows kMaxSamples; once the page is
        // full, a repeated series counts as over the limit.
        if (page.samples.size() >= kMaxSamples) {
          ++page.over_limit;
        } else if (!seen.insert(sample.series).second) {
          ++page.repeated;
        } else {
          page.samples.push_back(std::move(sample));
          // The move leaves the old contents unspecified, so the next line starts from a fresh
          // Sample. The set keeps its own copy of the series.
          sample = Sample{};
        }
        break;
    }
  }
  return page;
}

}  // namespace corvel::gauges
