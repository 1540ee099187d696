// Typed decoding and encoding: records, numbers, enums, the four union layouts,
// custom codecs, and serde's error texts, as one table of cases.
#include "base/json/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sample {

using base::json::Tag;

enum class Mode { fast, slow, custom };
constexpr auto json_enum(Tag<Mode>) {
  using namespace base::json;
  return enumeration<Mode>("Mode", enumerator(Mode::fast, "fast"), enumerator(Mode::slow, "slow").alias("lazy"),
                           enumerator(Mode::custom, "custom"));
}

enum class Solo { only };
constexpr auto json_enum(Tag<Solo>) {
  using namespace base::json;
  return enumeration<Solo>("Solo", enumerator(Solo::only, "only"));
}

enum class Pair { left, right };
constexpr auto json_enum(Tag<Pair>) {
  using namespace base::json;
  return enumeration<Pair>("Pair", enumerator(Pair::left, "left"), enumerator(Pair::right, "right"));
}

struct Inner {
  std::uint32_t id = 0;
  std::string label;
};
constexpr auto json_record(Tag<Inner>) {
  using namespace base::json;
  return record<Inner>("Inner", field("id", &Inner::id), field("label", &Inner::label));
}

struct Hook {
  std::string session;
  std::optional<std::string> cwd;   // written as null when empty
  std::optional<std::string> note;  // left out when empty
  std::uint32_t retries = 3;
  Mode mode = Mode::fast;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> counters;
  base::json::Value extra;
  float ratio = 0.25f;
};
constexpr auto json_record(Tag<Hook>) {
  using namespace base::json;
  return record<Hook>("Hook", field("session", &Hook::session), field("cwd", &Hook::cwd),
                      field("note", &Hook::note).skip_if_none(),
                      field("retries", &Hook::retries).defaulted().alias("retry_count"),
                      field("mode", &Hook::mode), field("inner", &Hook::inner),
                      field("items", &Hook::items).defaulted(), field("counters", &Hook::counters).defaulted(),
                      field("extra", &Hook::extra).defaulted(), field("ratio", &Hook::ratio).defaulted());
}

struct Strict {
  bool on = false;
  std::string name;
  std::int8_t level = 0;
};
constexpr auto json_record(Tag<Strict>) {
  using namespace base::json;
  return record<Strict>("Strict", field("on", &Strict::on), field("name", &Strict::name),
                        field("level", &Strict::level).defaulted().alias("lvl"))
      .deny_unknown_fields()
      .without_array_form();
}

struct Point {
  double x = 0;
  double y = 7.5;
};
constexpr auto json_record(Tag<Point>) {
  using namespace base::json;
  return record<Point>("Point", field("x", &Point::x), field("y", &Point::y).defaulted());
}

// A record large enough for the sorted name lookup.
struct Wide {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, i = 0, j = 0;
};
constexpr auto json_record(Tag<Wide>) {
  using namespace base::json;
  return record<Wide>("Wide", field("a", &Wide::a).defaulted(), field("b", &Wide::b).defaulted(),
                      field("c", &Wide::c).defaulted(), field("d", &Wide::d).defaulted(),
                      field("e", &Wide::e).defaulted(), field("f", &Wide::f).defaulted(),
                      field("g", &Wide::g).defaulted(), field("h", &Wide::h).defaulted(),
                      field("i", &Wide::i).defaulted().alias("eye"), field("j", &Wide::j));
}

struct Start {
  std::string who;
};
constexpr auto json_record(Tag<Start>) {
  using namespace base::json;
  return record<Start>("Start", field("who", &Start::who));
}

struct Stop {
  std::uint32_t code = 0;
};
constexpr auto json_record(Tag<Stop>) {
  using namespace base::json;
  return record<Stop>("Stop", field("code", &Stop::code)).deny_unknown_fields();
}

using Event = std::variant<Start, Stop, std::monostate>;
constexpr auto json_union(Tag<Event>) {
  using namespace base::json;
  return internally_tagged<Event>("Event", "type", alternative("start"), alternative("stop").alias("halt"),
                                  alternative("reset"));
}

using Command = std::variant<Start, std::string, std::monostate>;
constexpr auto json_union(Tag<Command>) {
  using namespace base::json;
  return externally_tagged<Command>("Command", alternative("start"), alternative("say"), alternative("quit"));
}

using Message = std::variant<Stop, std::uint32_t, std::monostate>;
constexpr auto json_union(Tag<Message>) {
  using namespace base::json;
  return adjacently_tagged<Message>("Message", "t", "c", alternative("stop"), alternative("count"),
                                    alternative("idle"));
}

using Loose = std::variant<std::uint32_t, std::string, Inner, std::monostate>;
constexpr auto json_union(Tag<Loose>) { return base::json::untagged<Loose>("Loose"); }

// A name from a known list, or any other string kept as it is.
struct Provider {
  enum Kind { openai, local, other } kind = openai;
  std::string other_name;
};
base::Result<Provider> json_decode(Tag<Provider>, const base::json::Value& v) {
  const auto* name = v.get_ptr<const std::string*>();
  if (name == nullptr) return base::fail(base::json::invalid_type(v, "a provider name"));
  if (*name == "openai") return Provider{Provider::openai, {}};
  if (*name == "local") return Provider{Provider::local, {}};
  return Provider{Provider::other, *name};
}
base::json::Value json_encode(const Provider& p) {
  switch (p.kind) {
    case Provider::openai: return "openai";
    case Provider::local: return "local";
    case Provider::other: break;
  }
  return p.other_name;
}

struct Node {
  std::vector<Node> children;
};
constexpr auto json_record(Tag<Node>) {
  using namespace base::json;
  return record<Node>("Node", field("children", &Node::children).defaulted());
}

// Fields left out while they hold the default-constructed record's value.
struct Sparse {
  std::string id;
  bool pinned = false;
  std::vector<std::string> tags;
  Mode mode = Mode::fast;
  std::uint32_t limit = 7;
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
constexpr auto json_record(Tag<Sparse>) {
  using namespace base::json;
  return record<Sparse>("Sparse", field("id", &Sparse::id), field("pinned", &Sparse::pinned).defaulted().skip_if_default(),
                        field("tags", &Sparse::tags).defaulted().skip_if_default(),
                        field("mode", &Sparse::mode).defaulted().skip_if_default(),
                        field("limit", &Sparse::limit).defaulted().skip_if_default());
}

}  // namespace sample

namespace {

using namespace sample;
namespace json = base::json;

// Decodes, then encodes the result compactly; errors come back as "error: <text>".
template <class T>
std::string run(std::string_view text) {
  auto decoded = json::decode<T>(text);
  if (!decoded) return "error: " + decoded.error();
  return json::encode(*decoded);
}

struct CodecCase {
  const char* name;
  std::string (*run)(std::string_view);
  std::string input;
  std::string_view expected;
};

constexpr std::string_view kHookBase = R"("session":"s","mode":"fast","inner":{"id":1,"label":"l"})";

std::string hook(std::string_view extra_fields) {
  std::string text = "{";
  text.append(kHookBase);
  if (!extra_fields.empty()) text.append(",").append(extra_fields);
  return text + "}";
}

const CodecCase kCases[] = {
    // Records: order, defaults, optionals, aliases, unknown and repeated keys.
    {"record keeps declaration order", run<Hook>,
     R"({"ratio":0.1,"inner":{"label":"l","id":9},"mode":"slow","note":"n","cwd":"/tmp","session":"s","items":[{"id":2,"label":"b"}],"counters":{"z":1,"a":-2},"extra":{"k":[true,null]},"retries":4})",
     R"({"session":"s","cwd":"/tmp","note":"n","retries":4,"mode":"slow","inner":{"id":9,"label":"l"},"items":[{"id":2,"label":"b"}],"counters":{"a":-2,"z":1},"extra":{"k":[true,null]},"ratio":0.1})"},
    {"defaults keep member initialisers, empty optional writes null or is left out", run<Hook>,
     R"({"session":"s","mode":"fast","inner":{"id":1,"label":"l"}})",
     R"({"session":"s","cwd":null,"retries":3,"mode":"fast","inner":{"id":1,"label":"l"},"items":[],"counters":{},"extra":null,"ratio":0.25})"},
    {"null optional reads as empty", run<Hook>, R"({"session":"s","cwd":null,"note":null,"mode":"fast","inner":[1,"l"]})",
     R"({"session":"s","cwd":null,"retries":3,"mode":"fast","inner":{"id":1,"label":"l"},"items":[],"counters":{},"extra":null,"ratio":0.25})"},
    {"missing required field", run<Hook>, R"({"mode":"fast","inner":{"id":1,"label":"l"}})",
     "error: missing field `session`"},
    {"first missing field in declaration order", run<Inner>, "{}", "error: missing field `id`"},
    {"duplicate field", run<Inner>, R"({"id":1,"label":"a","id":2})", "error: duplicate field `id`"},
    {"alias and name are the same field", run<Hook>, R"({"retries":1,"retry_count":2})",
     "error: duplicate field `retries`"},
    {"repeated unknown keys are ignored", run<Inner>, R"({"zz":1,"id":5,"zz":[2],"label":"x"})",
     R"({"id":5,"label":"x"})"},
    {"nested failure keeps the inner text", run<Hook>, R"({"session":"s","inner":{"id":"7"}})",
     R"(error: invalid type: string "7", expected u32)"},
    {"element failure keeps the inner text", run<Hook>, R"({"items":[{"id":1,"label":"a"},{"id":-3}]})",
     "error: invalid value: integer `-3`, expected u32"},
    {"record from a string", run<Inner>, R"("x")", R"(error: invalid type: string "x", expected struct Inner)"},
    {"record from null", run<Inner>, "null", "error: invalid type: null, expected struct Inner"},
    {"denied unknown field", run<Strict>, R"({"on":true,"nme":"x"})",
     "error: unknown field `nme`, expected one of `on`, `name`, `level`, `lvl`"},
    {"denied record still reads its own fields", run<Strict>, R"({"name":"x","on":false,"level":-4})",
     R"({"on":false,"name":"x","level":-4})"},
    {"unknown keys are ignored by default", run<Wide>, R"({"j":1,"k":2})", R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":1})"},
    {"sorted lookup finds aliases", run<Wide>, R"({"eye":4,"j":1,"a":2})", R"({"a":2,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":4,"j":1})"},
    {"sorted lookup reports missing", run<Wide>, R"({"eye":4})", "error: missing field `j`"},

    // Records as arrays of their field values.
    {"array form", run<Inner>, R"([7,"x"])", R"({"id":7,"label":"x"})"},
    {"array form too short", run<Inner>, "[7]", "error: invalid length 1, expected struct Inner with 2 elements"},
    {"array form too long", run<Inner>, R"([7,"x",1])", "error: invalid length 3, expected fewer elements in array"},
    {"array form element failure", run<Inner>, R"(["7","x"])", R"(error: invalid type: string "7", expected u32)"},
    {"array form leaves trailing defaults", run<Point>, "[1]", R"({"x":1.0,"y":7.5})"},
    {"array form empty", run<Point>, "[]", "error: invalid length 0, expected struct Point with 2 elements"},
    {"array form turned off", run<Strict>, "[true,\"x\"]", "error: invalid type: sequence, expected struct Strict"},

    // Numbers: integers, unsigned and floats kept apart.
    {"u32 max", run<std::uint32_t>, "4294967295", "4294967295"},
    {"u32 above range", run<std::uint32_t>, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
    {"u32 negative", run<std::uint32_t>, "-1", "error: invalid value: integer `-1`, expected u32"},
    {"u32 fraction", run<std::uint32_t>, "1.5", "error: invalid type: floating point `1.5`, expected u32"},
    {"u32 whole float", run<std::uint32_t>, "1.0", "error: invalid type: floating point `1.0`, expected u32"},
    {"u32 exponent", run<std::uint32_t>, "1e3", "error: invalid type: floating point `1000.0`, expected u32"},
    {"u32 string", run<std::uint32_t>, R"("x")", R"(error: invalid type: string "x", expected u32)"},
    {"u32 boolean", run<std::uint32_t>, "true", "error: invalid type: boolean `true`, expected u32"},
    {"u32 null", run<std::uint32_t>, "null", "error: invalid type: null, expected u32"},
    {"u32 sequence", run<std::uint32_t>, "[1]", "error: invalid type: sequence, expected u32"},
    {"u32 map", run<std::uint32_t>, "{}", "error: invalid type: map, expected u32"},
    {"u8 above range", run<std::uint8_t>, "256", "error: invalid value: integer `256`, expected u8"},
    {"u16 above range", run<std::uint16_t>, "65536", "error: invalid value: integer `65536`, expected u16"},
    {"i8 below range", run<std::int8_t>, "-129", "error: invalid value: integer `-129`, expected i8"},
    {"i8 above range", run<std::int8_t>, "128", "error: invalid value: integer `128`, expected i8"},
    {"i16 min", run<std::int16_t>, "-32768", "-32768"},
    {"i32 negative zero is a float", run<std::int32_t>, "-0", "error: invalid type: floating point `-0.0`, expected i32"},
    {"i64 min", run<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
    {"i64 above range", run<std::int64_t>, "9223372036854775808",
     "error: invalid value: integer `9223372036854775808`, expected i64"},
    {"i64 below range reads as float", run<std::int64_t>, "-9223372036854775809",
     "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
    {"u64 max", run<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
    {"u64 beyond 64 bits reads as float", run<std::uint64_t>, "18446744073709551616",
     "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"f64 from integer", run<double>, "5", "5.0"},
    {"f64 from negative integer", run<double>, "-3", "-3.0"},
    {"f64 underflow reads as zero", run<double>, "1e-400", "0.0"},
    {"f64 string", run<double>, R"("1")", R"(error: invalid type: string "1", expected f64)"},
    {"f32 writes its own shortest digits", run<float>, "0.1", "0.1"},
    {"f32 null", run<float>, "null", "error: invalid type: null, expected f32"},
    {"string from integer", run<std::string>, "5", "error: invalid type: integer `5`, expected a string"},
    {"string escapes in messages", run<bool>, R"("a\"b\n")", R"(error: invalid type: string "a\"b\n", expected a boolean)"},
    {"boolean from string", run<bool>, R"("x")", R"(error: invalid type: string "x", expected a boolean)"},
    {"sequence from map", run<std::vector<std::uint8_t>>, "{}", "error: invalid type: map, expected a sequence"},
    {"sequence element failure", run<std::vector<std::uint32_t>>, R"([1,"x"])",
     R"(error: invalid type: string "x", expected u32)"},
    {"vector of bool", run<std::vector<bool>>, "[true,false]", "[true,false]"},
    {"map from sequence", run<std::map<std::string, int>>, "[]", "error: invalid type: sequence, expected a map"},
    {"map keeps the last of repeated keys", run<std::map<std::string, int>>, R"({"a":1,"b":2,"a":3})",
     R"({"a":3,"b":2})"},
    {"unordered map", run<std::unordered_map<std::string, std::string>>, R"({"k":"v"})", R"({"k":"v"})"},
    {"optional of vector", run<std::optional<std::vector<int>>>, "null", "null"},

    // Enums as strings.
    {"enum", run<Mode>, R"("slow")", R"("slow")"},
    {"enum alias", run<Mode>, R"("lazy")", R"("slow")"},
    {"enum unit variant in map form", run<Mode>, R"({"custom":null})", R"("custom")"},
    {"enum map form with content", run<Mode>, R"({"custom":1})", "error: invalid type: integer `1`, expected unit"},
    {"unknown variant, many names", run<Mode>, R"("x")",
     "error: unknown variant `x`, expected one of `fast`, `lazy`, `slow`, `custom`"},
    {"unknown variant, one name", run<Solo>, R"("x")", "error: unknown variant `x`, expected `only`"},
    {"unknown variant, two names", run<Pair>, R"("x")", "error: unknown variant `x`, expected `left` or `right`"},
    {"enum from integer", run<Mode>, "5", "error: invalid type: integer `5`, expected enum Mode"},
    {"enum field failure keeps the inner text", run<Hook>, R"({"session":"s","mode":"turbo"})",
     "error: unknown variant `turbo`, expected one of `fast`, `lazy`, `slow`, `custom`"},

    // Internally tagged unions.
    {"internal: tag written first", run<Event>, R"({"who":"me","type":"start"})", R"({"type":"start","who":"me"})"},
    {"internal: alias", run<Event>, R"({"type":"halt","code":3})", R"({"type":"stop","code":3})"},
    {"internal: tag is not an unknown field", run<Event>, R"({"code":3,"type":"stop"})", R"({"type":"stop","code":3})"},
    {"internal: unit", run<Event>, R"({"type":"reset","extra":1})", R"({"type":"reset"})"},
    {"internal: missing tag", run<Event>, R"({"who":"me"})", "error: missing field `type`"},
    {"internal: repeated tag", run<Event>, R"({"type":"start","who":"a","type":"stop"})",
     "error: duplicate field `type`"},
    {"internal: unknown variant", run<Event>, R"({"type":"jump"})",
     "error: unknown variant `jump`, expected one of `start`, `halt`, `stop`, `reset`"},
    {"internal: tag not a string", run<Event>, R"({"type":1})",
     "error: invalid type: integer `1`, expected variant identifier"},
    {"internal: not a map", run<Event>, R"("start")",
     R"(error: invalid type: string "start", expected internally tagged enum Event)"},
    {"internal: content failure", run<Event>, R"({"type":"stop","code":"x"})",
     R"(error: invalid type: string "x", expected u32)"},
    {"internal: content denies other fields", run<Event>, R"({"type":"stop","code":1,"who":"x"})",
     "error: unknown field `who`, expected `code`"},

    // Externally tagged unions.
    {"external: record", run<Command>, R"({"start":{"who":"a"}})", R"({"start":{"who":"a"}})"},
    {"external: newtype", run<Command>, R"({"say":"hi"})", R"({"say":"hi"})"},
    {"external: unit as string", run<Command>, R"("quit")", R"("quit")"},
    {"external: unit in map form", run<Command>, R"({"quit":null})", R"("quit")"},
    {"external: record named as unit", run<Command>, R"("start")",
     "error: invalid type: unit variant, expected struct variant"},
    {"external: newtype named as unit", run<Command>, R"("say")",
     "error: invalid type: unit variant, expected newtype variant"},
    {"external: two keys", run<Command>, R"({"say":"a","quit":null})",
     "error: invalid value: map, expected map with a single key"},
    {"external: unknown", run<Command>, R"({"sing":1})",
     "error: unknown variant `sing`, expected one of `start`, `say`, `quit`"},
    {"external: integer", run<Command>, "5", "error: invalid type: integer `5`, expected enum Command"},
    {"external: content failure", run<Command>, R"({"say":5})", "error: invalid type: integer `5`, expected a string"},

    // Adjacently tagged unions.
    {"adjacent: any key order", run<Message>, R"({"c":5,"t":"count"})", R"({"t":"count","c":5})"},
    {"adjacent: record content", run<Message>, R"({"t":"stop","c":{"code":2},"x":0})", R"({"t":"stop","c":{"code":2}})"},
    {"adjacent: unit without content", run<Message>, R"({"t":"idle"})", R"({"t":"idle"})"},
    {"adjacent: missing content", run<Message>, R"({"t":"count"})", "error: missing field `c`"},
    {"adjacent: missing tag", run<Message>, R"({"c":1})", "error: missing field `t`"},
    {"adjacent: repeated content", run<Message>, R"({"t":"count","c":1,"c":2})", "error: duplicate field `c`"},
    {"adjacent: not a map", run<Message>, "[]",
     "error: invalid type: sequence, expected adjacently tagged enum Message"},

    // Untagged unions: the first alternative that decodes.
    {"untagged: integer", run<Loose>, "5", "5"},
    {"untagged: string", run<Loose>, R"("x")", R"("x")"},
    {"untagged: record", run<Loose>, R"({"label":"l","id":1})", R"({"id":1,"label":"l"})"},
    {"untagged: null", run<Loose>, "null", "null"},
    {"untagged: no match", run<Loose>, "true", "error: data did not match any variant of untagged enum Loose"},
    {"untagged: repeated key matches nothing", run<Loose>, R"({"id":1,"label":"l","id":2})",
     "error: data did not match any variant of untagged enum Loose"},

    // Custom codecs.
    {"custom: known name", run<Provider>, R"("local")", R"("local")"},
    {"custom: catch-all", run<Provider>, R"("my-llm")", R"("my-llm")"},
    {"custom: own error text", run<Provider>, "5", "error: invalid type: integer `5`, expected a provider name"},
    {"custom: inside a sequence", run<std::vector<Provider>>, R"(["openai","x"])", R"(["openai","x"])"},

    // Text rules.
    {"trailing text after the value", run<Inner>, R"({"id":1,"label":"x"} x)",
     "error: trailing characters at line 1 column 22"},
    {"data error comes before trailing text", run<std::uint32_t>, R"("x" 1)",
     R"(error: invalid type: string "x", expected u32)"},
    {"trailing whitespace is fine", run<std::uint32_t>, " 1 \n", "1"},
    {"syntax error carries its place", run<Inner>, "{\"id\":1,\n\"label\":}", "error: expected value at line 2 column 9"},
    {"pass-through value keeps the last repeated key", run<Hook>, hook(R"("extra":{"a":1,"b":[{"c":1,"c":2}],"a":3})"),
     R"({"session":"s","cwd":null,"retries":3,"mode":"fast","inner":{"id":1,"label":"l"},"items":[],"counters":{},"extra":{"a":3,"b":[{"c":2}]},"ratio":0.25})"},
};

TEST(JsonCodec, DecodesAndEncodesTheTable) {
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(c.input), c.expected);
  }
}

TEST(JsonCodec, RoundTripsCompactAndPretty) {
  Hook original;
  original.session = "s\u00e9\n";
  original.cwd = "/w";
  original.retries = 0;
  original.mode = Mode::custom;
  original.inner = {4294967295u, "\"q\""};
  original.items = {{1, "a"}, {2, "b"}};
  original.counters = {{"neg", -9223372036854775807 - 1}};
  original.extra = json::Value::parse(R"({"z":1.5e300,"a":[null,false]})");
  original.ratio = 3.4028235e38f;
  for (const std::string& text : {json::encode(original), json::encode_pretty(original)}) {
    SCOPED_TRACE(text);
    auto back = json::decode<Hook>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(json::encode_value(*back), json::encode_value(original));
    EXPECT_EQ(json::encode(*back), json::encode(original));
  }
  EXPECT_EQ(json::encode_pretty(Inner{1, "x"}), "{\n  \"id\": 1,\n  \"label\": \"x\"\n}");
}

TEST(JsonCodec, UnionsRoundTrip) {
  const std::vector<Event> events = {Start{"me"}, Stop{7}, std::monostate{}};
  const auto text = json::encode(events);
  EXPECT_EQ(text, R"([{"type":"start","who":"me"},{"type":"stop","code":7},{"type":"reset"}])");
  auto back = json::decode<std::vector<Event>>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(json::encode(*back), text);

  const std::vector<Message> messages = {Stop{1}, 2u, std::monostate{}};
  EXPECT_EQ(json::encode(messages), R"([{"t":"stop","c":{"code":1}},{"t":"count","c":2},{"t":"idle"}])");
  const std::vector<Loose> loose = {3u, std::string("s"), Inner{1, "i"}, std::monostate{}};
  EXPECT_EQ(json::encode(loose), R"([3,"s",{"id":1,"label":"i"},null])");
}

TEST(JsonCodec, DecodesValuesBuiltInMemory) {
  // Values built by hand store small non-negative numbers as signed integers.
  EXPECT_EQ(json::decode_value<std::uint32_t>(json::Value(5)).value(), 5u);
  EXPECT_EQ(json::decode_value<std::uint32_t>(json::Value(-1)).error(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::decode_value<std::int8_t>(json::Value(300u)).error(),
            "invalid value: integer `300`, expected i8");
  const json::Value inner = {{"label", "l"}, {"id", 3}};
  auto decoded = json::decode_value<Inner>(inner);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->id, 3u);
  EXPECT_EQ(decoded->label, "l");
  EXPECT_EQ(inner.at("label"), "l");  // decode_value leaves its input alone
}

TEST(JsonCodec, EncodesNonFiniteFloatsAsNull) {
  EXPECT_EQ(json::encode(std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN(),
                                             -std::numeric_limits<double>::infinity()}),
            "[1.0,null,null]");
  EXPECT_TRUE(json::encode_value(std::numeric_limits<float>::infinity()).is_null());
}

TEST(JsonCodec, TracesThePathOfAFailure) {
  const struct {
    std::string_view input;
    std::string_view path;
  } cases[] = {
      {R"({"session":"s","items":[{"id":1,"label":"a"},{"id":"x"}]})", ".items[1].id"},
      {R"({"counters":{"a":1,"b":"x"}})", ".counters.b"},
      {R"({"session":5})", ".session"},
      {R"({"session":"s"})", "."},
      {R"({"session":"s"} x)", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = json::decode_traced<Hook>(c.input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().path, c.path);
    EXPECT_EQ(decoded.error().message, json::decode<Hook>(c.input).error());
  }
  auto tagged = json::decode_traced<Message>(R"({"t":"stop","c":{"code":true}})");
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(tagged.error().path, ".c.code");
}

std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonCodec, BoundsNesting) {
  // serde_json's limit: 127 levels read, the 128th opening bracket fails.
  EXPECT_TRUE(json::decode<json::Value>(nested(127, "[", "]")).has_value());
  EXPECT_EQ(json::decode<json::Value>(nested(128, "[", "]")).error(),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(json::decode<Node>(nested(100000, "{\"children\":[", "]}")).error(),
            "recursion limit exceeded at line 1 column 832");
  auto deep = json::decode<Node>(nested(63, "{\"children\":[", "]}"));
  ASSERT_TRUE(deep.has_value()) << deep.error();

  // Values built in memory are walked under a limit of their own.
  json::Value value = json::Value::object();
  for (int i = 0; i < 1000; ++i) value = json::Value{{"children", json::Value::array({std::move(value)})}};
  EXPECT_EQ(json::decode_value<Node>(value).error(), "recursion limit exceeded");
}

TEST(JsonCodec, SkipIfDefaultLeavesOutDefaultValuesOnly) {
  EXPECT_EQ(json::encode(Sparse{"a", false, {}, Mode::fast, 7}), R"({"id":"a"})");
  const Sparse full{"a", true, {"x"}, Mode::slow, 0};
  const std::string text = json::encode(full);
  EXPECT_EQ(text, R"({"id":"a","pinned":true,"tags":["x"],"mode":"slow","limit":0})");
  EXPECT_EQ(json::decode<Sparse>(text).value(), full);
  EXPECT_EQ(json::decode<Sparse>(R"({"id":"a"})").value(), (Sparse{"a", false, {}, Mode::fast, 7}));
}

}  // namespace
