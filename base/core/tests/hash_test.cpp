#include "base/hash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace {

using namespace base::hash;

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hash, ShaDigestsMatchFips180Examples) {
  EXPECT_EQ(sha1_hex(as_bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(as_bytes("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256(as_bytes("abc"))[0], 0xba);
}

TEST(Hash, HexRoundTripsAndRejectsBadDigits) {
  const std::uint8_t raw[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(raw), "007fabff");
  auto decoded = hex_decode("007FabFF");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Bytes(std::begin(raw), std::end(raw)));
  EXPECT_EQ(hex_decode("abc").error(), "invalid hex: odd number of digits");
  EXPECT_EQ(hex_decode("0g").error(), "invalid hex: invalid digit at offset 1");
}

// RFC 4648 section 10 test vectors, in all four variants.
TEST(Hash, Base64MatchesRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* padded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string unpadded = c.padded;
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    for (const auto variant : {Base64::standard, Base64::url_safe}) {
      EXPECT_EQ(base64_encode(as_bytes(c.plain), variant), c.padded);
      auto d = base64_decode(c.padded, variant);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(as_string(*d), c.plain);
    }
    for (const auto variant : {Base64::standard_no_pad, Base64::url_safe_no_pad}) {
      EXPECT_EQ(base64_encode(as_bytes(c.plain), variant), unpadded);
      auto d = base64_decode(unpadded, variant);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(as_string(*d), c.plain);
    }
  }
}

TEST(Hash, Base64AlphabetsDifferOnlyInTwoSymbols) {
  const std::uint8_t raw[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(raw, Base64::standard), "+/+/");
  EXPECT_EQ(base64_encode(raw, Base64::url_safe), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_", Base64::standard));
  EXPECT_FALSE(base64_decode("+/+/", Base64::url_safe));
}

TEST(Hash, Base64DecodeIsStrict) {
  const struct {
    const char* text;
    Base64 variant;
    const char* error;
  } cases[] = {
      {"Zg=", Base64::standard, "length is not a multiple of 4 at offset 3"},
      {"Zg", Base64::standard, "length is not a multiple of 4 at offset 2"},
      {"Zg==", Base64::standard_no_pad, "unexpected padding at offset 2"},
      {"Z===", Base64::standard, "unexpected padding at offset 1"},
      {"Zm9v\nYm", Base64::standard_no_pad, "invalid symbol at offset 4"},
      {"Zm 9", Base64::standard, "invalid symbol at offset 2"},
      {"Zh==", Base64::standard, "non-zero trailing bits at offset 1"},
      {"Zm9=", Base64::standard, "non-zero trailing bits at offset 2"},
      {"Zm9vY", Base64::standard_no_pad, "truncated final group at offset 4"},
      {"=Zg=", Base64::standard, "unexpected padding at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = base64_decode(c.text, c.variant);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), std::string("invalid base64: ") + c.error);
  }
}

Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// SipHash-2-4 values are from the SipHash paper (appendix A: key 00..0f, message
// 00..0e) and the first entries of its reference vector table. The 1-3 values were
// computed with a separate Python implementation of the paper's algorithm, checked
// first against those same 2-4 vectors.
TEST(Hash, SipHashMatchesReferenceValues) {
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    bool one_three;
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {
      {false, 15, 0xa129ca6149be45e5ULL}, {false, 0, 0x726fdb47dd0e0e31ULL}, {false, 1, 0x74f839c593dc67fdULL},
      {true, 0, 0xabac0158050fc4dcULL},   {true, 15, 0xd320d86d2a519956ULL}, {true, 64, 0xf17997ec4b4a6065ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.one_three ? "1-3 " : "2-4 ") << c.length);
    const Bytes msg = counting_bytes(c.length);
    if (c.one_three) {
      SipHasher13 h(k0, k1);
      h.write(msg);
      EXPECT_EQ(h.finish(), c.expected);
    } else {
      SipHasher24 h(k0, k1);
      h.write(msg);
      EXPECT_EQ(h.finish(), c.expected);
    }
  }
}

// DefaultHasher::new() is SipHasher13 with keys (0, 0); values from the same Python
// implementation, fed the bytes Rust's Hash impls write.
TEST(Hash, SipHasher13MatchesRustDefaultHasherWrites) {
  {
    SipHasher13 h;
    EXPECT_EQ(h.finish(), 0xd1fba762150c532cULL);
  }
  {
    SipHasher13 h;
    h.write_str("hello");
    EXPECT_EQ(h.finish(), 0xe037876b880b8ed9ULL);
  }
  {
    SipHasher13 h;
    h.write_u64(42);
    EXPECT_EQ(h.finish(), 0x7b3e724b36ebdf51ULL);
    SipHasher13 u;
    u.write_usize(42);
    EXPECT_EQ(u.finish(), h.finish());
  }
  {
    SipHasher13 h;
    h.write_u8(7);
    h.write_str("ab");
    EXPECT_EQ(h.finish(), 0x6d104138de929f3bULL);
  }
}

TEST(Hash, SipHashIsIndependentOfChunking) {
  const Bytes msg = counting_bytes(100);
  SipHasher13 whole(1, 2);
  whole.write(msg);
  for (const std::size_t chunk : {1u, 3u, 7u, 8u, 9u, 64u}) {
    SCOPED_TRACE(chunk);
    SipHasher13 h(1, 2);
    for (std::size_t i = 0; i < msg.size(); i += chunk) {
      h.write(ByteView(msg).subspan(i, std::min(chunk, msg.size() - i)));
      EXPECT_EQ(SipHasher13(h).finish(), h.finish());  // finish does not disturb the state
    }
    EXPECT_EQ(h.finish(), whole.finish());
  }
}

// Values from the FNV reference test suite (Fowler, Noll, Vo).
TEST(Hash, Fnv1a64MatchesReferenceValues) {
  static_assert(fnv1a_64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  Fnv1a64 h;
  h.write("foo");
  h.write("bar");
  EXPECT_EQ(h.finish(), fnv1a_64("foobar"));
}

}  // namespace
