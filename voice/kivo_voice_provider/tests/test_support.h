// Shared pieces of the provider tests: a runtime, a scoped environment variable, a
// test PKI whose CA the process trusts through SSL_CERT_FILE, and one-stream runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/testing/test_pki.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::test_support {

// Sets (or unsets, with nullopt) a variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh CA and server certificate; the CA file lives in a temporary directory that
// goes with the object.
struct TrustedPki {
  base::http::testing::TestPki pki;
  std::filesystem::path ca_file;

  TrustedPki(base::http::testing::TestPki p, std::filesystem::path file) : pki(std::move(p)), ca_file(std::move(file)) {}
  TrustedPki(const TrustedPki&) = delete;
  TrustedPki& operator=(const TrustedPki&) = delete;
  TrustedPki(TrustedPki&& other) noexcept : pki(std::move(other.pki)), ca_file(std::exchange(other.ca_file, {})) {}
  ~TrustedPki() {
    std::error_code ignored;
    if (!ca_file.empty()) std::filesystem::remove_all(ca_file.parent_path(), ignored);
  }

  static TrustedPki make() {
    auto pki = base::http::testing::make_test_pki();
    EXPECT_TRUE(pki.has_value());
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kivo-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    TrustedPki out(*pki, dir / "ca.pem");
    EXPECT_TRUE(base::http::testing::write_text_file(out.ca_file, pki->ca.cert_pem).has_value());
    return out;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline base::rt::RuntimeOptions small_runtime() {
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

// Polls `done` until it holds or five seconds passed.
template <class F>
[[nodiscard]] bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The outcome of one recognition stream and the events it sent.
struct Turn {
  ProviderResult<void> result;
  std::vector<AsrStreamEvent> events;
  bool producer_saw_close = false;  // the audio sender saw its channel closed
};

// Queues `chunks`, closes the audio unless `hold_audio` (the sender then stays alive
// until the stream ends), and runs one stream of `provider` to its end.
inline Turn run_turn(base::rt::Runtime& rt, const StreamingAsrProvider& provider, std::vector<AudioChunk> chunks,
                     bool hold_audio = false, StreamingAsrOptions options = {}) {
  auto [audio_tx, audio_rx] = base::rt::channel<AudioChunk>(64);
  for (auto& chunk : chunks) EXPECT_TRUE(audio_tx.try_send(std::move(chunk)).has_value());
  std::optional<base::rt::Sender<AudioChunk>> held;
  if (hold_audio) held.emplace(std::move(audio_tx));
  {
    auto drop = std::move(audio_tx);
  }
  auto [events_tx, events_rx] = base::rt::unbounded_channel<AsrStreamEvent>();
  Turn turn{rt.block_on(provider.recognize_streaming(std::move(audio_rx), std::move(events_tx), std::move(options))), {},
            false};
  while (auto e = events_rx.try_recv()) turn.events.push_back(std::move(*e));
  // A stopped sending task lets go of the audio a moment after the stream returns.
  if (held) turn.producer_saw_close = eventually([&] { return held->is_closed(); });
  return turn;
}

// The PCM bytes f32_to_pcm_bytes gives for `chunk`.
inline std::string pcm_of(const AudioChunk& chunk) {
  std::string out;
  for (const float x : chunk) {
    const auto v = static_cast<std::int16_t>(static_cast<std::int32_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  }
  return out;
}

}  // namespace kivo_voice_provider::test_support
