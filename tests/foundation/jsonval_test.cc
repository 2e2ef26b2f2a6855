/*
 * Checks how JSON values become text and how numbers are taken out of JSON and summarised. The
 * writing tests compare whole output strings, so number form, key order, escaping and indentation
 * are all fixed. The reading tests expect an empty optional wherever no usable number exists, and
 * the list helpers skip NaN entries. The tests share no state and can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jsonval/jsonval.h"
#include "jsonval/write.h"

namespace corvel {
namespace {

// Float forms: shortest round trip, always a fraction or an exponent.
TEST(WriteTest, FloatForms) {
  struct Case { double in; const char* out; };
  // Pairs on either side of a switch show where the exponent form starts: 0.00001 is written out
  // but 9e-6 is not, and 9999999999999998.0 is but 1e16 is not.
  const Case cases[] = {
      {1000.0, "1000.0"}, {0.05, "0.05"}, {1e-7, "1e-7"}, {1.5e16, "1.5e16"}, {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {-2.5, "-2.5"},
      {1e-5, "0.00001"}, {9e-6, "9e-6"}, {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e300"}, {5e-324, "5e-324"}, {900.13, "900.13"}, {12345678.0, "12345678.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(Json(c.in)), c.out) << c.in;
  EXPECT_EQ(to_json(Json(std::nan(""))), "null");
  EXPECT_EQ(to_json(Json(std::numeric_limits<double>::infinity())), "null");
  // In text (messages), non-finite values are words, not a cut mantissa.
  for (auto [v, text] : {std::pair{std::numeric_limits<double>::infinity(), "inf"},
                         {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"}}) {
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, text);
  }
}

// Keys in byte order at every level, integers plain, strings escaped minimally.
TEST(WriteTest, CompactObjects) {
  Json v = Json::object();
  v["b"] = 1;
  // Byte order puts Z (0x5A) before z (0x7A), and the unsigned 64-bit maximum must not pass
  // through a double, which would round it.
  v["a"] = Json::object({{"z", -3}, {"Z", 18446744073709551615ull}});
  // Only the quote, backslash, newline and control byte are escaped; the multi-byte characters
  // pass through unchanged.
  v["\xc3\xa9"] = "q\"\\\n\x01\xe2\x89\x88";
  v["arr"] = Json::array({nullptr, true, 2.0});
  EXPECT_EQ(to_json(v),
            "{\"a\":{\"Z\":18446744073709551615,\"z\":-3},\"arr\":[null,true,2.0],\"b\":1,"
            "\"\xc3\xa9\":\"q\\\"\\\\\\n\\u0001\xe2\x89\x88\"}");
}

TEST(WriteTest, Pretty) {
  Json v = {{"b", Json::array({1, "x"})}, {"a", Json::object()}, {"c", Json::object({{"k", 0.5}})}};
  EXPECT_EQ(to_pretty_json(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {\n    \"k\": 0.5\n  }\n}");
}

TEST(JsonvalTest, Num) {
  Json o = Json::parse(R"({"u":3,"n":-4,"f":2.5,"s":"1","z":null,"b":true})");
  EXPECT_EQ(num(o, "u"), 3.0);
  EXPECT_EQ(num(o, "n"), -4.0);
  EXPECT_EQ(num(o, "f"), 2.5);
  EXPECT_EQ(num(o, "s"), std::nullopt);
  EXPECT_EQ(num(o, "z"), std::nullopt);
  EXPECT_EQ(num(o, "b"), std::nullopt);
  EXPECT_EQ(num(o, "missing"), std::nullopt);
  EXPECT_EQ(num(nullptr, "u"), std::nullopt);
  EXPECT_EQ(num(Json::array(), "u"), std::nullopt);
  // Built in code because JSON text has no way to write infinity.
  Json inf = Json::object({{"x", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(num(inf, "x"), std::nullopt);
  EXPECT_EQ(unsigned_member(o, "u"), 3u);
  EXPECT_EQ(unsigned_member(o, "n"), std::nullopt);
  EXPECT_EQ(unsigned_member(o, "f"), std::nullopt);
}

TEST(JsonvalTest, MeanAndPercentile) {
  const double nan = std::nan("");
  std::vector<double> none{nan};
  EXPECT_EQ(mean(none), std::nullopt);
  EXPECT_EQ(percentile(none, 50), std::nullopt);
  std::vector<double> two{200, nan, 100};
  EXPECT_EQ(mean(two), 150.0);
  EXPECT_EQ(percentile(two, 50), 150.0);
  // Interpolates between the sorted values 100 and 200: 100 + 0.99 * 100 = 199.
  EXPECT_EQ(percentile(two, 99), 199.0);
  std::vector<double> one{7.5};
  EXPECT_EQ(percentile(one, 99), 7.5);
  // The sum starts from -0.0, so a list of negative zeros keeps its sign.
  std::vector<double> negzero{-0.0};
  EXPECT_TRUE(std::signbit(*mean(negzero)));
}

TEST(JsonvalTest, RoundTo) {
  EXPECT_EQ(round_to(7.005, 2), 7.01);
  // 1.005 is stored slightly below its decimal value and rounds down, while the exact tie 900.125
  // rounds away from zero, as -2.5 does.
  EXPECT_EQ(round_to(1.005, 2), 1.0);
  EXPECT_EQ(round_to(900.125, 2), 900.13);
  EXPECT_EQ(round_to(-2.5, 0), -3.0);
  EXPECT_EQ(round_to(39.996, 2), 40.0);
  EXPECT_EQ(round_to(12.345, 2), 12.35);
}

TEST(JsonvalTest, Durations) {
  using namespace std::chrono;
  // 500000 ns is half a millisecond, so a conversion through whole milliseconds would lose it.
  EXPECT_DOUBLE_EQ(duration_ms(seconds(2) + nanoseconds(500000)), 2000.5);
  EXPECT_EQ(duration_s(milliseconds(1500)), 1.5);
}

}  // namespace
}  // namespace corvel
