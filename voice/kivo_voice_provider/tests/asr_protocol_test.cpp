#include "kivo_voice_provider/volcengine/asr_protocol.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"

namespace kivo_voice_provider::volcengine::asr_protocol {
namespace {

Bytes hex(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto decoded = base::hash::hex_decode(compact);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded.value_or(Bytes{});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(FrameCodec, DecodesTheDocumentedFrames) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<ServerFrame> expected;
    bool last = false;
  };
  const Case cases[] = {
      {"header size nibble 0 reads the size from byte 0", "00 90 11 00 00 00 00 02 7B 7D", std::nullopt},
      {"full response without sequence", "11 90 10 00 00 00 00 02 7B 7D", FullResponse{bytes_of("{}"), std::nullopt, 0}},
      {"negative sequence is last", "11 91 10 00 FF FF FF FE 00 00 00 00", FullResponse{{}, -2, 1}, true},
      {"flags 2 is last without sequence", "11 92 10 00 00 00 00 00", FullResponse{{}, std::nullopt, 2}, true},
      {"gzip flag on data that is not gzip keeps it", "11 91 11 00 00 00 00 05 00 00 00 02 7B 7D",
       FullResponse{bytes_of("{}"), 5, 1}},
      {"error frame with message", "11 F0 10 00 02 AE A5 41 00 00 00 03 62 61 64", ServerError{45000001, "bad"}},
      {"error frame without size", "11 F0 10 00 02 AE A5 41", ServerError{45000001, ""}},
      {"error frame whose size overruns", "11 F0 10 00 02 AE A5 41 00 00 00 0A 62 61 64", ServerError{45000001, ""}},
      {"error message with invalid UTF-8", "11 F0 10 00 00 00 00 07 00 00 00 02 61 FF", ServerError{7, "a\xEF\xBF\xBD"}},
      {"other message type", "11 B0 10 00", Other{11, {}}},
      {"three bytes", "11 90 10", std::nullopt},
      {"payload overruns the frame", "11 90 10 00 00 00 00 09 7B 7D", std::nullopt},
      {"sequence flag but no size", "11 91 10 00 00 00 00 01", std::nullopt},
      {"header longer than the frame", "12 90 10 00 00 00", std::nullopt},
      {"bytes after the payload are ignored", "11 90 10 00 00 00 00 01 41 42 43", FullResponse{bytes_of("A"), std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_server_response(hex(c.hex));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.expected);
    if (const auto* full = std::get_if<FullResponse>(&*got)) {
      EXPECT_EQ(full->is_last(), c.last);
    }
  }
}

TEST(FrameCodec, FullClientRequestLayout) {
  const Bytes json = bytes_of(R"({"a":1})");
  const Bytes frame = build_full_client_request(json);
  ASSERT_GE(frame.size(), 12u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), hex("11 11 11 00 00 00 00 01"));
  EXPECT_EQ(be32(frame, 8), frame.size() - 12);
  const auto inflated = gunzip_bytes(ByteView(frame).subspan(12));
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(*inflated, json);
}

TEST(FrameCodec, AudioOnlyRequestSequenceRules) {
  const struct {
    std::int32_t sequence;
    bool last;
    const char* head;
  } cases[] = {
      {0, false, "11 21 01 00 00 00 00 01"},  {-5, false, "11 21 01 00 00 00 00 05"},
      {5, true, "11 23 01 00 FF FF FF FB"},   {0, true, "11 23 01 00 FF FF FF FF"},
      {-4, true, "11 23 01 00 FF FF FF FC"},  {7, false, "11 21 01 00 00 00 00 07"},
  };
  const Bytes pcm{1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Bytes frame = build_audio_only_request(pcm, c.sequence, c.last);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), hex(c.head));
    EXPECT_EQ(be32(frame, 8), frame.size() - 12);
    EXPECT_EQ(gunzip_bytes(ByteView(frame).subspan(12)).value_or(Bytes{}), pcm);
  }
  // An empty payload is still a gzip member.
  const Bytes empty = build_audio_only_request({}, 2, true);
  EXPECT_GT(empty.size(), 12u);
  EXPECT_EQ(gunzip_bytes(ByteView(empty).subspan(12)), Bytes{});
}

TEST(FrameCodec, GzipPayloadsRoundTripAndAreBounded) {
  Bytes big(kMaxDecompressedBytes + 1, ' ');
  const Bytes zipped = gzip_bytes(big);
  EXPECT_EQ(zipped[0], 0x1F);
  EXPECT_EQ(zipped[1], 0x8B);
  EXPECT_EQ(gzip_bytes(big), zipped);  // the reused per-thread stream writes the same member
  EXPECT_EQ(gunzip_bytes(zipped, big.size()).value_or(Bytes{}).size(), big.size());
  EXPECT_EQ(gunzip_bytes(zipped).error(), GunzipError::too_large);
  EXPECT_EQ(gunzip_bytes(ByteView(zipped).first(zipped.size() / 2), big.size()).error(), GunzipError::invalid);

  // A full response that inflates beyond the bound is a malformed frame, not an
  // allocation of its inflated size.
  Bytes frame = hex("11 91 11 00 00 00 00 02");
  const std::uint32_t size = static_cast<std::uint32_t>(zipped.size());
  for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(size >> shift));
  frame.insert(frame.end(), zipped.begin(), zipped.end());
  EXPECT_FALSE(parse_server_response(frame).has_value());

  // Within the bound the payload arrives inflated.
  const Bytes small = gzip_bytes(bytes_of(R"({"result":{}})"));
  Bytes ok = hex("11 91 11 00 00 00 00 03");
  for (const int shift : {24, 16, 8, 0}) ok.push_back(static_cast<std::uint8_t>(small.size() >> shift));
  ok.insert(ok.end(), small.begin(), small.end());
  const auto parsed = parse_server_response(ok);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<FullResponse>(*parsed).payload, bytes_of(R"({"result":{}})"));
}

TEST(ResponseRecords, DefaultsAndIgnoredKeys) {
  auto empty = parse_asr_response("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->result.has_value());

  auto blank = parse_asr_response(R"({"result":{}})");
  ASSERT_TRUE(blank.has_value());
  ASSERT_TRUE(blank->result.has_value());
  EXPECT_EQ(blank->result->text, "");
  EXPECT_TRUE(blank->result->utterances.empty());

  auto one = parse_asr_response(
      R"({"audio_info":{"duration":1200},"extra":[1],"result":{"utterances":[{"text":"a","other":{}}],"additions":{"log_id":"L"}}})");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->result->utterances.size(), 1u);
  EXPECT_EQ(one->result->utterances[0], (AsrUtterance{"a", 0, 0, {}, false}));
  EXPECT_EQ(one->audio_info->duration, 1200);
  EXPECT_EQ(one->result->additions->log_id, "L");
}

TEST(ResponseRecords, RefusesUnreadablePayloads) {
  for (const char* bad : {"not json", R"({"result":{"text":5}})", R"({"result":{},"result":{}})", "{} {}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_asr_response(bad).has_value());
  }
  EXPECT_NE(parse_asr_response(R"({"result":{},"result":{}})").error().find("duplicate field `result`"), std::string::npos);
}

}  // namespace
}  // namespace kivo_voice_provider::volcengine::asr_protocol
