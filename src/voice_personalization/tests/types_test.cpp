// The vocabulary records' JSON forms and the phrase normalisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_lib/voice_personalization/json.h"

namespace app_lib::voice_personalization {
namespace {

TEST(VoicePhraseNormalization, CollapsesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  Murmex \t build\nlog  ", "Murmex build log"},
      {"Kivo\u00a0Tovik\u3000App", "Kivo Tovik App"},
      {"Murmex", "Murmex"},
      {"murmex", "murmex"},  // case stays: another phrase
      {"Ｋｉｖｏ, ok!", "Ｋｉｖｏ, ok!"},
      {" \u3000\t\n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(VoiceDictionaryEntryJson, PhraseAloneReadsDefaultsAndWritesWithoutAbsentKeys) {
  auto entry = base::json::decode<VoiceDictionaryEntry>(R"({"phrase":"Murmex"})");
  ASSERT_TRUE(entry) << entry.error();
  VoiceDictionaryEntry expected;
  expected.phrase = "Murmex";
  EXPECT_EQ(*entry, expected);
  EXPECT_EQ(base::json::encode(*entry),
            R"({"id":"","phrase":"Murmex","enabled":true,"pinned":false,"usageCount":0,"rankScore":0.0,"sortOrder":0})");

  VoiceDictionaryEntry full;
  full.id = "t1";
  full.phrase = "Kivo";
  full.boost = 1.5F;
  full.last_used_at = "2026-01-02T03:04:05+00:00";
  full.rank_score = 0.25;
  full.usage_count = -3;
  full.sort_order = 7;
  const std::string written = base::json::encode(full);
  EXPECT_EQ(written,
            R"({"id":"t1","phrase":"Kivo","enabled":true,"boost":1.5,"pinned":false,"usageCount":-3,)"
            R"("lastUsedAt":"2026-01-02T03:04:05+00:00","rankScore":0.25,"sortOrder":7})");
  EXPECT_EQ(base::json::decode<VoiceDictionaryEntry>(written), full);
  // The array form of the field values in order.
  EXPECT_EQ(base::json::decode<VoiceDictionaryEntry>(
                R"(["t1","Kivo",true,1.5,false,-3,"2026-01-02T03:04:05+00:00",0.25,7])"),
            full);
}

TEST(VoiceDictionaryEntryJson, ValueRules) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"no phrase", R"({"id":"a"})", "missing field `phrase`"},
      {"null enabled", R"({"phrase":"a","enabled":null})", "invalid type: null, expected a boolean"},
      {"null id", R"({"phrase":"a","id":null})", "invalid type: null, expected a string"},
      {"fraction usage", R"({"phrase":"a","usageCount":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {"usage beyond i32", R"({"phrase":"a","usageCount":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"order below i32", R"({"phrase":"a","sortOrder":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"null rank score", R"({"phrase":"a","rankScore":null})", "invalid type: null, expected f64"},
      {"repeated key", R"({"phrase":"a","phrase":"b"})", "duplicate field `phrase`"},
      {"key spelled otherwise", R"({"Phrase":"a"})", "missing field `phrase`"},
      {"unknown key ignored", R"({"phrase":"a","weight":3})", ""},
      {"null boost and time", R"({"phrase":"a","boost":null,"lastUsedAt":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base::json::decode<VoiceDictionaryEntry>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->boost, std::nullopt);
      EXPECT_EQ(decoded->last_used_at, std::nullopt);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  auto integer_score = base::json::decode<VoiceDictionaryEntry>(R"({"phrase":"a","rankScore":3,"usageCount":-2147483648})");
  ASSERT_TRUE(integer_score) << integer_score.error();
  EXPECT_EQ(integer_score->rank_score, 3.0);
  EXPECT_EQ(integer_score->usage_count, -2147483648);
}

TEST(VoiceDictionaryConfigJson, EntriesMissingReadEmptyNullRefused) {
  auto empty = base::json::decode<VoiceDictionaryConfig>("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->entries.empty());
  auto null_entries = base::json::decode<VoiceDictionaryConfig>(R"({"entries":null})");
  ASSERT_FALSE(null_entries);
  EXPECT_EQ(null_entries.error(), "invalid type: null, expected a sequence");

  auto legacy = base::json::decode<LegacyVoiceDictionaryConfig>(
      R"({"entries":[{"phrase":"a","boost":2,"extra":1},{"id":"x","phrase":"b","enabled":false}],"version":3})");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->entries, (std::vector<LegacyVoiceDictionaryEntry>{{"", "a", true, 2.0F}, {"x", "b", false, std::nullopt}}));
  EXPECT_FALSE(base::json::decode<LegacyVoiceDictionaryConfig>(R"({"entries":[{"phrase":"a","phrase":"b"}]})"));
  EXPECT_FALSE(base::json::decode<LegacyVoiceDictionaryConfig>(R"({"entries":[{"id":"a"}]})"));
}

TEST(VoiceMemoryFeedbackEventJson, LeavesOutSummaryAndProcessingTimeButWritesNulls) {
  VoiceMemoryFeedbackEvent event;
  event.id = "f1";
  event.source_window = "floater";
  event.feedback_kind = "confirm";
  event.original_text = "hi";
  event.final_text = "Hi.";
  event.status = "pending";
  event.created_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(base::json::encode(event),
            R"({"id":"f1","sessionId":null,"sourceWindow":"floater","feedbackKind":"confirm","originalText":"hi",)"
            R"("finalText":"Hi.","provider":null,"model":null,"polishTemplateId":null,"polishTemplateName":null,)"
            R"("status":"pending","error":null,"createdAt":"2026-01-01T00:00:00+00:00"})");
  event.correction_summary = "fixed case";
  event.processed_at = "2026-01-02T00:00:00+00:00";
  const std::string written = base::json::encode(event);
  EXPECT_NE(written.find(R"("polishTemplateName":null,"correctionSummary":"fixed case","status")"), std::string::npos)
      << written;
  EXPECT_TRUE(written.ends_with(R"("processedAt":"2026-01-02T00:00:00+00:00"})")) << written;
}

}  // namespace
}  // namespace app_lib::voice_personalization
