#include "kivo_voice_provider/volcengine/asr_protocol_request.h"

#include <gtest/gtest.h>

namespace kivo_voice_provider::volcengine::asr_protocol_request {
namespace {

TEST(RecognitionContext, TrimsSkipsAndLeavesOutEmptyLists) {
  const types::AsrHotwords two{{{"   ", 1, 2, std::nullopt}, {"  pipeline \t", 3, 4, std::nullopt}}, 5, 6};
  const struct {
    const char* name;
    std::optional<types::AsrHotwords> hotwords;
    std::vector<types::AsrContextTextHint> hints;
    std::optional<std::string> expected;
  } cases[] = {
      {"blank hotword dropped, no hints key", two, {}, R"({"hotwords":[{"word":"pipeline"}]})"},
      {"hint trimmed, hotwords written empty",
       std::nullopt,
       {{" terminology ", "  pipeline "}},
       R"({"hotwords":[],"text_hints":[{"kind":"terminology","text":"pipeline"}]})"},
      {"blank hint text skipped, empty kind kept",
       std::nullopt,
       {{"surface", "  "}, {"", "x"}},
       R"({"hotwords":[],"text_hints":[{"kind":"","text":"x"}]})"},
      {"nothing left", types::AsrHotwords{{{" ", 0, 0, std::nullopt}}, 0, 0}, {{"a", " "}}, std::nullopt},
      {"nothing given", std::nullopt, {}, std::nullopt},
      {"quotes escaped", std::nullopt, {{"k", "say \"hi\""}},
       R"({"hotwords":[],"text_hints":[{"kind":"k","text":"say \"hi\""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(volcano_direct_context(c.hotwords, c.hints), c.expected);
  }
}

TEST(FullRequest, CompactJsonInDeclarationOrder) {
  EXPECT_EQ(AsrFullRequest::new_with_options(16000, "zh-CN", std::nullopt, true).to_json(),
            R"({"user":{"uid":"kivo_voice"},"audio":{"format":"pcm","rate":16000,"language":"zh-CN","bits":16,)"
            R"("channel":1,"codec":"pcm"},"request":{"model_name":"bigmodel","enable_itn":true,)"
            R"("enable_punctuation":true,"show_utterances":true,"enable_nonstream":true,"result_type":"full"}})");

  const auto context = volcano_direct_context(types::AsrHotwords{{{"pipeline", 0, 0, std::nullopt}}, 0, 0}, {});
  const std::string with = AsrFullRequest::new_with_options(16000, "", context, false).to_json();
  EXPECT_NE(with.find(R"("language":"")"), std::string::npos);
  EXPECT_NE(with.find(R"("enable_nonstream":false,"result_type":"full",)"
                      R"("corpus":{"context":"{\"hotwords\":[{\"word\":\"pipeline\"}]}"}}})"),
            std::string::npos)
      << with;
}

}  // namespace
}  // namespace kivo_voice_provider::volcengine::asr_protocol_request
