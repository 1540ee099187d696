#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

using base::Uuid;

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesBothFormsInEitherCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->to_string(), canonical);
    EXPECT_EQ(id->bytes()[0], 0x67);
    EXPECT_EQ(id->bytes()[15], 0xc8);
  }
  const Uuid nil = *Uuid::parse("00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil, Uuid::nil());
}

TEST(Uuid, RejectsMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "expected 32 hex digits"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "expected 32 hex digits"},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", "expected groups of 8-4-4-4-12 hex digits"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "expected groups of 8-4-4-4-12 hex digits"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid hex digit"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "expected 32 hex digits"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "expected 32 hex digits"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "expected groups of 8-4-4-4-12 hex digits"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "expected groups of 8-4-4-4-12 hex digits"},
      {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "expected 32 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), std::string("invalid uuid: ") + c.error);
  }
}

TEST(Uuid, OrdersLikeItsTextAndHashes) {
  const Uuid a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const Uuid b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  const Uuid c = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(Uuid::nil(), a);
  std::unordered_set<Uuid> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
