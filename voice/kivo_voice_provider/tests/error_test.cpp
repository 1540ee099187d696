#include "kivo_voice_provider/error.h"

#include <gtest/gtest.h>

namespace kivo_voice_provider::error {
namespace {

TEST(ProviderError, DisplayTexts) {
  const struct {
    ProviderError error;
    const char* text;
  } cases[] = {
      {ProviderError::upstream_request_failed("timeout"), "upstream request failed: timeout"},
      {ProviderError::upstream_returned_error(429, "slow down"), "upstream returned error: 429 slow down"},
      {ProviderError::connection("proxy host missing"), "connection error: proxy host missing"},
      {ProviderError::protocol("ASR error: code=1, msg=x"), "protocol error: ASR error: code=1, msg=x"},
      {ProviderError::unsupported("no tts"), "unsupported operation: no tts"},
      {ProviderError::rate_limited(), "rate limited by upstream"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(ProviderError::upstream_returned_error(429, "m").status(), 429);
}

}  // namespace
}  // namespace kivo_voice_provider::error
