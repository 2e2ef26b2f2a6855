// Writing corpus lines and files, and reading a user's prompts from plain
// text files or a ShareGPT-style JSON list.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "corpusgen/corpusgen.h"
#include "jsonval/jsonval.h"
#include "util/file.h"
#include "util/space.h"

namespace corvel::corpusgen {
namespace {

namespace fs = std::filesystem;

// The only declaration a vision line may carry; the loader checks every field.
constexpr std::string_view kVisionImages = R"("images":[{"count":1,"width":336,"height":336}])";

std::string trimmed(std::string_view text) { return std::string(util::trim_ascii_space(text)); }

// Both readers go through here, so a failed open or read gives the same Corpus error, naming the
// path and the system's reason.
Result<std::string> read_file(const fs::path& path) {
  auto read = util::read_whole_file(path.string());
  if (const auto* failure = std::get_if<util::FileReadFailure>(&read))
    return BenchError::corpus("read " + path.string() + ": " + std::strerror(failure->os_error));
  return std::move(std::get<std::string>(read));
}

}  // namespace

// The object is opened and closed by hand so that the image member can be added after the prompt.
// dump() supplies the quotes and escapes line breaks inside the prompt, which keeps each record on
// one physical line. Without an image spec, the prompt hi becomes {"prompt":"hi"} and an LF.
std::string corpus_line(LoadProfile profile, std::string_view prompt) {
  // Replacing bad bytes keeps the file valid UTF-8, which the loader requires.
  std::string line = "{\"prompt\":" + Json(std::string(prompt)).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (image_spec(profile)) {
    line += ',';
    line += kVisionImages;
  }
  line += "}\n";
  return line;
}

std::string corpus_text(LoadProfile profile, const std::vector<std::string>& prompts) {
  std::string text;
  for (const std::string& p : prompts) text += corpus_line(profile, p);
  return text;
}

Result<void> write_corpus_file(const fs::path& dir, LoadProfile profile, const std::vector<std::string>& prompts) {
  const fs::path path = dir / (std::string(profile_name(profile)) + ".jsonl");
  std::error_code ec;
  // A directory that already exists is not an error, so a corpus can be rewritten in place.
  fs::create_directories(dir, ec);
  if (ec) return BenchError::corpus("write " + path.string() + ": " + ec.message());
  // Binary mode keeps LF from being translated on platforms that do so, and trunc drops the
  // earlier contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return BenchError::corpus("write " + path.string() + ": " + std::strerror(errno));
  const std::string text = corpus_text(profile, prompts);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes and can itself fail, for instance on a full disk, so the
  // stream is tested after it and not only after write().
  out.close();
  if (!out) return BenchError::corpus("write " + path.string() + ": " + std::strerror(errno));
  return Ok{};
}

Result<void> write_bundled_corpus(const fs::path& dir) {
  for (int p = 0; p < kProfileCount; ++p) {
    const auto profile = static_cast<LoadProfile>(p);
    // The first failure ends the loop; files already written for earlier profiles stay on disk.
    if (auto written = write_corpus_file(dir, profile, bundled_prompts(profile)); !written.ok()) return written;
  }
  return Ok{};
}

Result<std::vector<std::string>> read_text_prompts(const std::vector<fs::path>& paths) {
  std::vector<fs::path> files;
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> inside;
      for (const auto& entry : fs::directory_iterator(path, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] != '.' && entry.is_regular_file(ec)) inside.push_back(entry.path());
      }
      // A directory that cannot be opened yields an end iterator and skips the loop, so without
      // this test it would pass for an empty one.
      if (ec) return BenchError::corpus("read " + path.string() + ": " + ec.message());
      // Directory iteration has no defined order. Sorting each directory separately keeps the
      // order of the arguments: z.txt followed by a directory d holding 2 and 1 gives z.txt, d/1,
      // d/2.
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else {
      files.push_back(path);  // a missing file is reported when it is read
    }
  }
  std::vector<std::string> prompts;
  for (const fs::path& file : files) {
    auto text = read_file(file);
    if (!text.ok()) return std::move(text).error();
    if (std::string prompt = trimmed(*text); !prompt.empty()) prompts.push_back(std::move(prompt));
  }
  return prompts;
}

Result<std::vector<std::string>> sharegpt_prompts(std::string_view json, std::string_view path) {
  // With exceptions off, a syntax error yields a discarded value, which must be ruled out before
  // the document is used. Faults in the document as a whole are errors, while entries of the wrong
  // shape are skipped below.
  Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return BenchError::corpus("read " + std::string(path) + ": not valid JSON");
  if (!doc.is_array()) return BenchError::corpus("read " + std::string(path) + ": expected a JSON array of conversations");
  std::vector<std::string> prompts;
  for (const Json& item : doc) {
    if (!item.is_object()) continue;
    auto turns = item.find("conversations");
    if (turns == item.end() || !turns->is_array()) continue;
    for (const Json& turn : *turns) {
      if (!turn.is_object()) continue;
      auto from = turn.find("from");
      auto value = turn.find("value");
      // Turns before the human one, such as a system turn, are passed over. The end test comes
      // first because an end iterator must not be dereferenced.
      if (from == turn.end() || *from != "human") continue;
      // Only the opening human turn: later ones answer a reply we do not send.
      if (value != turn.end() && value->is_string() && !trimmed(value->get_ref<const std::string&>()).empty())
        prompts.push_back(value->get<std::string>());
      // This runs even when the human turn was blank or not a string, so a later human turn never
      // takes its place and the conversation gives no prompt.
      break;
    }
  }
  return prompts;
}

Result<std::vector<std::string>> read_sharegpt_prompts(const fs::path& path) {
  auto text = read_file(path);
  if (!text.ok()) return std::move(text).error();
  return sharegpt_prompts(*text, path.string());
}

}  // namespace corvel::corpusgen
