// encode_secret against a heap that looks into every block it frees: no freed block
// holds a copy of the secret, where the plain encoder leaves some behind.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/secret.h"

namespace {

// Longer than any in-place string, so every copy of it is a heap block.
constexpr std::string_view kMarker = "marker-password-0123456789-abcdefghij-XYZ";

std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_copies{0};

void release(void* block) noexcept {
  if (block != nullptr && g_watching.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, kMarker.data(), kMarker.size()) != nullptr) g_freed_copies.fetch_add(1);
  }
  std::free(block);
}

void* acquire(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return acquire(size); }
void* operator new[](std::size_t size) { return acquire(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

struct User {
  std::string id;
  std::optional<std::string> name;
};
constexpr auto json_record(base::json::Tag<User>) {
  using namespace base::json;
  return record<User>("User", field("id", &User::id), field("name", &User::name));
}

// A sign-in body and a stored credential in one: nested records, a list, a secret.
struct Secretive {
  std::string email;
  std::string password;
  bool remember = true;
  User user;
  std::vector<std::string> codes;
};
constexpr auto json_record(base::json::Tag<Secretive>) {
  using namespace base::json;
  using S = Secretive;
  return record<S>("Secretive", field("email", &S::email), field("password", &S::password),
                   field("rememberMe", &S::remember), field("user", &S::user), field("codes", &S::codes));
}

void wipe(std::string& text) {
  std::memset(text.data(), 0, text.size());
  text.clear();
}

// How many freed blocks held the marker while `encode` ran (its result wiped first).
template <class F>
int freed_copies_while(F encode) {
  g_freed_copies = 0;
  g_watching = true;
  {
    std::string text = encode();
    const bool holds = text.find(kMarker) != std::string::npos;
    wipe(text);
    g_watching = false;
    EXPECT_TRUE(holds);
  }
  g_watching = false;
  return g_freed_copies.load();
}

TEST(EncodeSecret, LeavesNoCopyOfTheSecretInFreedMemory) {
  Secretive value{"ada@example.com", std::string(kMarker), true, {std::string(kMarker), "Ada"},
                  {std::string(kMarker), std::string(kMarker) + "\"\n\u00e9"}};
  const std::string expected = base::json::encode(value);
  EXPECT_EQ(base::json::encode_secret(value), expected);  // the same text

  EXPECT_EQ(freed_copies_while([&] { return base::json::encode_secret(value); }), 0);
  // The plain encoder, watched the same way, leaves copies: the watch sees them.
  EXPECT_GT(freed_copies_while([&] { return base::json::encode(value); }), 0);
}

TEST(EncodeSecret, WriteAndWipeEmptiesTheTree) {
  base::json::Value tree = base::json::encode_value(User{std::string(kMarker), std::nullopt});
  const std::string text = base::json::write_and_wipe(tree);
  EXPECT_EQ(text, R"({"id":")" + std::string(kMarker) + R"(","name":null})");
  EXPECT_EQ(tree.begin()->get<std::string>(), "");
}

}  // namespace
