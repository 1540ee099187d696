// Value to text: serde_json's float layout, string escapes and pretty form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/codec.h"

namespace {

namespace json = base::json;

TEST(JsonWrite, WritesFloatsShortestInRyuLayout) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.0001, "0.0001"},
      {0.00001234, "0.00001234"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write(json::Value(c.value)), c.text);
  }
  // An f32 writes the digits it was read from, not those of its widened f64.
  EXPECT_EQ(json::encode(0.1f), "0.1");
  EXPECT_EQ(json::encode(16777216.0f), "16777216.0");
}

TEST(JsonWrite, EscapesStringsAsSerdeJson) {
  EXPECT_EQ(json::write(json::Value("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é")),
            R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f" R"( é")");
  // Text is UTF-8: a stray byte becomes U+FFFD rather than invalid output.
  EXPECT_EQ(json::write(json::Value("a\xff" "b\xe2\x82")), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  const json::Value value = json::Value::parse(R"({"b":[1,-2,{"c":null}],"a":{},"e":[],"d":"x"})");
  EXPECT_EQ(json::write(value), R"({"b":[1,-2,{"c":null}],"a":{},"e":[],"d":"x"})");
  EXPECT_EQ(json::write_pretty(value),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"d\": \"x\"\n"
            "}");
  EXPECT_EQ(json::write_pretty(json::Value(7)), "7");
}

}  // namespace
