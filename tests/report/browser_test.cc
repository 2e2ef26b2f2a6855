// The page as a person sees it: opened in a real headless browser (Debian's
// chromium) with every host name unresolvable, its DOM read back and its
// screenshot decoded.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "program.h"
#include "report/events.h"
#include "report/html.h"
#include "report/requests.h"
#include "report/run.h"
#include "report/scrape_file.h"

namespace corvel::report {
namespace {

using RunModel = Run;  // inside a test body, Run names the test's own method
using testing::fixture;
using testing::read_file;
using testing::temp_path;

RunModel run_of(const std::string& name, const std::string& log = "") {
  Outcome<EventStream> s = parse_event_stream(read_file(fixture(name)), name);
  std::optional<RequestLog> l;
  if (!log.empty()) l = std::move(parse_request_log(read_file(fixture(log)), log)).value();
  return assemble_run(name, std::move(s).value(), std::move(l));
}

std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::ifstream(p).good()) return p;
  return {};
}

struct Image {
  unsigned width = 0, height = 0;
  std::vector<png_byte> rgba;
};

std::optional<Image> decode_png(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<png_byte>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// One page holding every kind of plot: a logged closed-loop run with a bursty
// point, a run with power, and a logged open-loop run (a different
// bench_version among them).
TEST(Page, LoadsNothingHoldsThePlotsAndIsNotBlank) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("logged.jsonl", "logged.requests.jsonl"));
  runs.push_back(run_of("ok_power.jsonl"));
  runs.push_back(run_of("open_loop.jsonl", "open_loop.requests.jsonl"));
  runs[0].label = "A <&> \"quoted\" run";  // labels reach the markup escaped
  const std::string html = render_html(runs);

  // Nothing in the file can ask for anything outside it.
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
  for (const char* banned : {"<script", "src=", "href=", "url(", "@import", "<link", "<img", "<iframe"})
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;
  EXPECT_NE(html.find("A &lt;&amp;&gt; &quot;quoted&quot; run"), std::string::npos);

  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const std::string page = temp_path("page.html"), shot = temp_path("page.png"), dom = temp_path("page.dom");
  std::ofstream(page, std::ios::binary) << html;
  const std::string cmd = "timeout 60 " + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" + temp_path("profile") +
                          " --window-size=1200,2400 --dump-dom --screenshot=" + shot + " file://" + page + " >" + dom +
                          " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string d = read_file(dom);

  EXPECT_NE(d.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(d.find("<script"), std::string::npos);
  for (const char* id : {"plot-throughput", "plot-ttft", "plot-tpot", "plot-pareto", "plot-power", "plot-energy",
                         "plot-itl-cdf", "plot-ttft-prompt", "plot-timeline-1", "plot-timeline-3", "plot-rate-latency",
                         "plot-rate-queue"}) {
    const std::string open = "<svg id=\"" + std::string(id) + "\"";
    const size_t at = d.find(open);
    ASSERT_NE(at, std::string::npos) << id;
    // Beyond its own title, each plot carries tooltips on what it draws.
    const std::string svg = d.substr(at, d.find("</svg>", at) - at);
    size_t titles = 0;
    for (size_t p = 0; (p = svg.find("<title", p)) != std::string::npos; ++p) ++titles;
    EXPECT_GE(titles, 3u) << id;
  }
  EXPECT_NE(d.find("id=\"not-comparable\""), std::string::npos);
  EXPECT_NE(d.find("bursty: "), std::string::npos);

  std::optional<Image> img = decode_png(shot);
  ASSERT_TRUE(img) << shot;
  EXPECT_EQ(img->width, 1200u);
  // Not blank: a fair share of the page is ink, and its shades vary.
  double sum = 0, sq = 0;
  size_t ink = 0, n = static_cast<size_t>(img->width) * img->height;
  for (size_t i = 0; i < n; ++i) {
    const png_byte* p = &img->rgba[i * 4];
    const double lum = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    sum += lum;
    sq += lum * lum;
    ink += lum < 200;
  }
  const double mean = sum / n, variance = sq / n - mean * mean;
  EXPECT_GT(variance, 200.0);
  EXPECT_GT(static_cast<double>(ink) / n, 0.02);
}

// The engine's gauges against time: both charts drawn, a boundary per
// scraped point carrying its figures, and the page still fetches nothing.
TEST(Page, EngineTimelineShowsEachPointsGauges) {
  std::string gauges;
  for (int point = 0; point < 3; ++point)
    for (int k = 0; k < 4; ++k)
      gauges += "{\"derived\":{\"kv_usage\":" + std::to_string(0.2 * point + 0.05 * k) + ",\"running\":" +
                std::to_string(point + 1) + ".0,\"waiting\":" + std::to_string(point * k) + ".0},\"phase\":\"ladder\","
                "\"point\":" + std::to_string(point) + ",\"samples\":{},\"t_s\":" + std::to_string(k) + ".0}\n";
  std::vector<RunModel> runs;
  runs.push_back(run_of("logged.jsonl"));
  attach_server_metrics(runs[0], std::move(parse_server_metrics(gauges, "gauges.jsonl")).value());
  runs.push_back(run_of("ok_power.jsonl"));  // a run without gauges beside it
  const std::string html = render_html(runs);
  for (const char* banned : {"<script", "src=", "href=", "url(", "@import", "<link", "<img", "<iframe"})
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;
  EXPECT_NE(html.find("id=\"figure-9\""), std::string::npos);
  EXPECT_EQ(render_html({run_of("logged.jsonl")}).find("figure-9"), std::string::npos)
      << "pages of runs without gauges stay as they were";

  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const std::string page = temp_path("engine.html"), dom = temp_path("engine.dom");
  std::ofstream(page, std::ios::binary) << html;
  const std::string cmd = "timeout 60 " + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" + temp_path("engine-profile") +
                          " --dump-dom file://" + page + " >" + dom + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string d = read_file(dom);
  for (const char* id : {"plot-engine-1-requests", "plot-engine-1-kv"}) {
    const size_t at = d.find("<svg id=\"" + std::string(id) + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    const std::string svg = d.substr(at, d.find("</svg>", at) - at);
    // Each point's boundary tells its place and its p99 TTFT.
    for (int point = 0; point < 3; ++point)
      EXPECT_NE(svg.find("point " + std::to_string(point) + " (ladder, c="), std::string::npos) << id << point;
    EXPECT_NE(svg.find("p99 TTFT "), std::string::npos) << id;
  }
  EXPECT_EQ(d.find("plot-engine-2"), std::string::npos) << "the run without gauges draws none";
}

// A reasoning model's table, read back from the browser's DOM: its heading,
// nine column heads and one row per point that reasoned, each cell a figure.
TEST(Page, ReasoningTableReadsAsATable) {
  std::string tagged;
  std::istringstream lines(read_file(fixture("logged.requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Json l = Json::parse(line);
    if (l["point"] == 0 && l["ttft_ms"].is_number()) {
      l["reasoning_tokens"] = 6;
      l["answer_ttft_ms"] = l["ttft_ms"].get<double>() + 25.0;
    }
    tagged += l.dump() + "\n";
  }
  Outcome<EventStream> s = parse_event_stream(read_file(fixture("logged.jsonl")), "logged.jsonl");
  const std::string html = render_html(
      {assemble_run("logged.jsonl", std::move(s).value(), std::move(parse_request_log(tagged, "tagged")).value())});

  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const std::string page = temp_path("reasoning.html"), dom = temp_path("reasoning.dom"),
                    log = temp_path("reasoning.log");
  std::ofstream(page, std::ios::binary) << html;
  const std::string cmd = "timeout 60 " + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" + temp_path("reasoning-profile") +
                          " --dump-dom file://" + page + " >" + dom + " 2>" + log;
  // A browser that fails to start on a loaded machine gets one more try; its
  // own words are shown if the second fails too.
  int status = std::system(cmd.c_str());
  if (status != 0 || read_file(dom).find("</html>") == std::string::npos) status = std::system(cmd.c_str());
  ASSERT_EQ(status, 0) << cmd << "\n" << read_file(log);
  const std::string d = read_file(dom);
  ASSERT_NE(d.find("</html>"), std::string::npos) << "no page in the DOM dump:\n" << d << "\n" << read_file(log);
  const size_t at = d.find("<h3>Reasoning</h3>");
  ASSERT_NE(at, std::string::npos);
  const size_t table = d.find("<table", at), end = d.find("</table>", table);
  ASSERT_NE(end, std::string::npos);
  const std::string t = d.substr(table, end - table);
  auto count = [&t](const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = t.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_EQ(count("</th>"), 9u) << t;
  EXPECT_EQ(count("<tr>"), 2u) << t;  // the heads and point 0
  EXPECT_EQ(count("</td>"), 9u) << t;
  EXPECT_EQ(count("class=\"none\""), 0u) << "every figure present: " << t;
  EXPECT_NE(t.find("answer TTFT p50"), std::string::npos);
}

// Two runs compared, as a person deciding between them sees the page at
// 1,280 px: the comparison first with its verdicts in colour, the throughput
// per GPU against interactivity with c_slo_max ringed and the cost of a
// million tokens, and the definitions reconciled with their sources.
TEST(Page, ComparisonParetoAndDefinitions) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("compare_same_a.jsonl", "compare_same_a.requests.jsonl"));
  runs.push_back(run_of("compare_slow.jsonl", "compare_slow.requests.jsonl"));
  for (RunModel& r : runs) r.gpu_hour_cost = 2.5;
  const std::string html = render_html(runs);
  for (const char* banned : {"<script", "src=", "href=", "url(", "@import", "<link", "<img", "<iframe"})
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;

  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const std::string page = temp_path("compare.html"), shot = temp_path("compare.png"), dom = temp_path("compare.dom");
  std::ofstream(page, std::ios::binary) << html;
  const std::string cmd = "timeout 60 " + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" + temp_path("compare-profile") +
                          " --window-size=1280,1200 --dump-dom --screenshot=" + shot + " file://" + page + " >" + dom +
                          " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string d = read_file(dom);

  const size_t comparison = d.find("<section id=\"comparison\">");
  ASSERT_NE(comparison, std::string::npos);
  EXPECT_LT(comparison, d.find("<section class=\"run\"")) << "the comparison comes before the runs";
  const std::string section = d.substr(comparison, d.find("</section>", comparison) - comparison);
  EXPECT_NE(section.find("compare_slow.jsonl against compare_same_a.jsonl"), std::string::npos);
  size_t worse = 0;
  for (size_t p = 0; (p = section.find("class=\"text worse\">worse<", p)) != std::string::npos; ++p) ++worse;
  EXPECT_GE(worse, 10u);
  EXPECT_NE(section.find("95 % interval"), std::string::npos);

  const size_t at = d.find("<svg id=\"plot-pareto\"");
  ASSERT_NE(at, std::string::npos);
  const std::string pareto = d.substr(at, d.find("</svg>", at) - at);
  EXPECT_NE(pareto.find("Throughput per GPU against interactivity"), std::string::npos);
  EXPECT_NE(pareto.find("<title>c_slo_max: "), std::string::npos) << "c_slo_max is ringed";
  EXPECT_NE(pareto.find("per million output tokens"), std::string::npos);
  EXPECT_NE(d.find("<h3>4. Throughput per GPU against interactivity</h3>"), std::string::npos);

  const size_t defs = d.find("id=\"definitions-1\"");
  ASSERT_NE(defs, std::string::npos);
  const std::string table = d.substr(defs, d.find("</table>", defs) - defs);
  for (const char* tool : {"this harness", "vLLM bench serve", "AIPerf", "guidellm"})
    EXPECT_NE(table.find(tool), std::string::npos) << tool;
  EXPECT_NE(d.find("https://docs.nvidia.com/aiperf/"), std::string::npos) << "each source is cited";

  // The first screen shows the verdicts: the red of "worse" is on it.
  std::optional<Image> img = decode_png(shot);
  ASSERT_TRUE(img) << shot;
  EXPECT_EQ(img->width, 1280u);
  size_t red = 0;
  for (size_t i = 0; i < static_cast<size_t>(img->width) * img->height; ++i) {
    const png_byte* p = &img->rgba[i * 4];
    red += p[0] > 150 && p[1] < 60 && p[2] < 60;
  }
  EXPECT_GT(red, 200u);
}

}  // namespace
}  // namespace corvel::report
