// Diagnostic markers, sanitizing and the deliverable-text choice with its fallbacks.
#include "app_lib/voice_session/final_text.h"

#include <gtest/gtest.h>

namespace app_lib::voice_input {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(FinalText, EarliestMarkerIsTheSmallestByteIndexOfAnyMarker) {
  const struct {
    string text;
    optional<std::size_t> want;
  } cases[] = {
      {"hello world", nullopt},
      {"", nullopt},
      {"ok ASR error: boom", 3},
      // The outer marker starts before the "ASR error:" it contains.
      {"protocol error: ASR error: 45000001", 0},
      // Listed later, found earlier.
      {"x Timeout waiting next packet ASR engine error: y", 2},
      {"ab Handle response: pre-handle failed", 3},
      // Byte index, not character index: two 3-byte characters come first.
      {"你好ASR error:", 6},
      // Case-sensitive.
      {"asr error: lower", nullopt},
      {"ASR Error: mixed", nullopt},
      {"timeout waiting next packet", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(earliest_diagnostic_marker(c.text), c.want) << c.text;
}

TEST(FinalText, SanitizeCutsAtTheEarliestMarkerAndTrimsBothParts) {
  const struct {
    string text;
    SanitizedFinalText want;
  } cases[] = {
      {"  words kept as they are \n", {"  words kept as they are \n", nullopt}},
      {"hello there  ASR error: code 1 \n", {"hello there", "ASR error: code 1"}},
      {"protocol error: ASR error: 45000001 ", {"", "protocol error: ASR error: 45000001"}},
      {"fine\u3000Timeout waiting next packet then ASR engine error: x",
       {"fine", "Timeout waiting next packet then ASR engine error: x"}},
      {"\u00a0text\u00a0ASR engine error:\u2003", {"text", "ASR engine error:"}},
      {"Asr error: not a marker", {"Asr error: not a marker", nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_final_text(c.text), c.want) << c.text;
}

TEST(FinalText, SelectionFallsBackOnBlanknessOnly) {
  const struct {
    const char* name;
    string final_text;
    optional<string> segment;
    optional<string> partial;
    DeliverableFinalText want;
  } cases[] = {
      {"words before a diagnostic keep the whole final text", "hi ASR error: x", "seg", "part",
       {"hi ASR error: x", false, false}},
      {"diagnostic-only final prefers the segment final", "ASR engine error: boom", "segment text", "partial text",
       {"segment text", true, false}},
      {"blank final and no segment takes the partial", " \t\n", nullopt, "partial text", {"partial text", false, true}},
      {"blank segment falls through to the partial", "", "\u3000 ", " partial ", {" partial ", false, true}},
      {"nothing usable keeps the empty final", "", " ", nullopt, {"", false, false}},
      {"nothing usable keeps a diagnostic final unchanged", "ASR error: x", nullopt, "", {"ASR error: x", false, false}},
      {"a fallback holding a diagnostic is still chosen", "Timeout waiting next packet", "ASR error: seg", "p",
       {"ASR error: seg", true, false}},
      {"white space around words is kept", "  spaced  ", "seg", nullopt, {"  spaced  ", false, false}},
      {"lower-case marker text counts as words", "asr error: x", "seg", nullopt, {"asr error: x", false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_deliverable_final_text(c.final_text, c.segment, c.partial), c.want) << c.name;
  }
  // The caller's sanitizing of a chosen diagnostic fallback leaves nothing to deliver.
  EXPECT_EQ(sanitize_final_text(select_deliverable_final_text("", "ASR error: seg", nullopt).text).text, "");
}

}  // namespace
}  // namespace app_lib::voice_input
