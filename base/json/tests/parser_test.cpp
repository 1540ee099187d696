// JSON text reading: serde_json's syntax error texts and positions, number kinds,
// escapes, and how repeated keys read into a plain value.
#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"

namespace {

namespace json = base::json;

TEST(JsonParse, ReportsSyntaxErrorsWithTheirPlace) {
  const struct {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n ]", "trailing characters at line 3 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = json::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << parsed->dump();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(JsonParse, KeepsNumberKindsAsSerdeJson) {
  const struct {
    std::string_view input;
    json::Value::value_t kind;
  } cases[] = {
      {"0", json::Value::value_t::number_unsigned},
      {"18446744073709551615", json::Value::value_t::number_unsigned},
      {"18446744073709551616", json::Value::value_t::number_float},
      {"-1", json::Value::value_t::number_integer},
      {"-9223372036854775808", json::Value::value_t::number_integer},
      {"-9223372036854775809", json::Value::value_t::number_float},
      {"-0", json::Value::value_t::number_float},
      {"1.0", json::Value::value_t::number_float},
      {"1E2", json::Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->type(), c.kind);
  }
  EXPECT_EQ(json::parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::signbit(json::parse("-0")->get<double>()));
  EXPECT_EQ(json::parse("-1e-400")->get<double>(), 0.0);
  EXPECT_EQ(json::parse("0.30000000000000004")->get<double>(), 0.1 + 0.2);
}

TEST(JsonParse, DecodesEscapesAndUtf8) {
  auto parsed = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*parsed)[1], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ((*parsed)[2], (*parsed)[1]);
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueInTheFirstPlace) {
  auto parsed = json::parse(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(json::write(*parsed), R"({"a":3,"b":{"x":2}})");

  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  auto wide = json::parse(many);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  ASSERT_EQ(wide->size(), 20u);
  EXPECT_EQ(wide->at("k0"), 20);
  EXPECT_EQ(wide->at("k19"), 39);
  EXPECT_EQ(wide->begin().key(), "k0");
}

}  // namespace
