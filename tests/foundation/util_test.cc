// The shared text helpers: UTF-8 validity, the two trimming rules, hex digits
// and whole-file reading.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/file.h"
#include "util/hex.h"
#include "util/space.h"
#include "util/utf8.h"
#include "util/work_pool.h"

namespace corvel::util {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF, the last code point
  // A stray byte, overlong forms, a surrogate, past U+10FFFF, truncated, a lone continuation.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80",
                          "ok \xf0\x9f\x98"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Trim, UnicodeRule) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      // NBSP, ideographic space, CR and tabs are white space; the text inside is kept.
      {"\xc2\xa0\t x  y\r\xe3\x80\x80", "x  y"},
      {" \r\n\xe2\x80\xa8 ", ""},
      {"\xc3\xa9", "\xc3\xa9"},
      // U+1680, U+2000, U+200A, U+202F, U+205F and U+0085 at either end.
      {"\xe1\x9a\x80" "a" "\xe2\x80\x80", "a"},
      {"\xe2\x80\x8a" "a" "\xe2\x80\xaf", "a"},
      {"\xe2\x81\x9f" "a" "\xc2\x85", "a"},
      // U+200B (zero width space) and U+2030 are not white space.
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},
      {"a\xe2\x80\xb0", "a\xe2\x80\xb0"},
      // Bytes that are not UTF-8 are never white space.
      {"\xff \xfe", "\xff \xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.want) << c.in;
}

TEST(Trim, AsciiRuleLeavesUnicodeSpace) {
  EXPECT_EQ(trim_ascii_space(" \t\n\r\f\vimage:1 \v"), "image:1");
  EXPECT_EQ(trim_ascii_space("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
}

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_value(c), -1) << int(c);
  EXPECT_TRUE(all_hex("0123456789abcdefABCDEF"));
  EXPECT_FALSE(all_hex("12x4"));
  std::string out;
  for (unsigned char b : {0x00, 0x0f, 0xa5, 0xff}) append_hex_byte(out, b);
  EXPECT_EQ(out, "000fa5ff");
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvel-text-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unlink((dir_ + "/f").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& content) {
    std::ofstream(dir_ + "/f", std::ios::binary) << content;
    return dir_ + "/f";
  }
  std::string dir_;
};

TEST_F(FileTest, ReadsWholeFileAndReportsFailures) {
  // Larger than one read, with NUL bytes kept.
  std::string big(200000, 'x');
  big[7] = '\0';
  auto read = read_whole_file(write(big));
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), big);

  read = read_whole_file(dir_ + "/missing");
  ASSERT_TRUE(std::holds_alternative<FileReadFailure>(read));
  EXPECT_EQ(std::get<FileReadFailure>(read).os_error, ENOENT);

  read = read_whole_file(dir_);
  ASSERT_TRUE(std::holds_alternative<FileReadFailure>(read));
  EXPECT_EQ(std::get<FileReadFailure>(read).os_error, EISDIR);
}

TEST_F(FileTest, LimitCountsBytesNotReads) {
  const std::string path = write(std::string(100, 'y'));
  auto read = read_whole_file(path, 100);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read).size(), 100u);
  read = read_whole_file(path, 99);
  ASSERT_TRUE(std::holds_alternative<FileReadFailure>(read));
  EXPECT_TRUE(std::get<FileReadFailure>(read).too_large);
  EXPECT_EQ(std::get<FileReadFailure>(read).os_error, 0);
}

// Each index runs exactly once per loop, whatever the split between caller and
// helpers, and loops after the first reuse the same threads.
TEST(WorkPool, EveryIndexOnceOnTheSameThreads) {
  WorkPool pool(3);
  ASSERT_EQ(pool.helpers(), 3u);
  std::mutex m;
  std::set<std::thread::id> workers;
  for (size_t n : {0, 1, 2, 7, 1000}) {
    std::vector<std::atomic<int>> hits(n);
    for (int round = 0; round < 20; ++round) {
      pool.run(n, [&](size_t i) {
        hits[i].fetch_add(1);
        std::lock_guard lock(m);
        workers.insert(std::this_thread::get_id());
      });
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 20) << "n " << n << " index " << i;
  }
  // The caller and three helpers at most: no thread is started per loop.
  EXPECT_LE(workers.size(), 4u);
}

// Loops from several threads take turns and each sees all of its own indexes.
TEST(WorkPool, ConcurrentCallersAndNoHelpers) {
  for (size_t helpers : {0, 2}) {
    WorkPool pool(helpers);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 50; ++round) {
          std::vector<int> seen(64, 0);
          pool.run(seen.size(), [&](size_t i) { seen[i] += c + 1; });
          for (int v : seen) wrong += v != c + 1;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << helpers << " helpers";
  }
}

}  // namespace
}  // namespace corvel::util
