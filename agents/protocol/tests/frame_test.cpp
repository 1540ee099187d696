// Frame bytes and the payload readers' error texts.
#include <gtest/gtest.h>

#include "kivo_tovik_protocol/frame.h"

namespace {

using namespace kivo_tovik_protocol::hook;

TEST(HookFrame, LengthIsLittleEndian) {
  const auto bytes = frame_length_bytes(0x01020304);
  EXPECT_EQ(std::to_integer<int>(bytes[0]), 4);
  EXPECT_EQ(std::to_integer<int>(bytes[3]), 1);
  EXPECT_EQ(frame_length(bytes), 0x01020304u);

  BridgeResponse response{kivo_tovik_protocol::Uuid(), kivo_tovik_protocol::ApprovalDecision::kAsk, {}, {}};
  const std::string frame = encode_frame(response);
  const std::string payload = frame.substr(4);
  EXPECT_EQ(frame_length({std::byte(frame[0]), std::byte(frame[1]), std::byte(frame[2]), std::byte(frame[3])}),
            payload.size());
  EXPECT_EQ(parse_response(payload).value(), response);
}

TEST(HookFrame, RefusesLengthsAboveOneMebibyte) {
  EXPECT_TRUE(check_envelope_length(1'048'576).has_value());
  EXPECT_EQ(check_envelope_length(1'048'577).error(), "envelope too large: 1048577");
  EXPECT_EQ(check_envelope_length(0xFFFFFFFF).error(), "envelope too large: 4294967295");
}

TEST(HookFrame, PayloadErrorsNameTheirStep) {
  EXPECT_EQ(parse_envelope("").error(), "parse envelope: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_envelope("{}").error(), "parse envelope: missing field `id`");
  EXPECT_EQ(parse_response("[").error(), "parse response: EOF while parsing a list at line 1 column 1");
}

}  // namespace
