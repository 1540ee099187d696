// A scripted streaming recognition provider for tests and benchmarks: it answers each
// audio chunk and the end of the audio with scripted events or failures, and records
// the options, audio and shutdowns it saw. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_provider/traits.h"

namespace kivo_voice_engine::testing {

namespace pv = kivo_voice_provider;

struct ProviderScript {
  // Sent when a stream opens, before any audio is read.
  std::vector<pv::AsrStreamEvent> on_open;
  // Events for the n-th chunk (0-based) of a stream; none when empty.
  std::function<std::vector<pv::AsrStreamEvent>(std::size_t, const pv::AudioChunk&)> on_chunk;
  // Sent once the audio has closed.
  std::vector<pv::AsrStreamEvent> on_end;
  // Returned at once, without reading audio (a failed connect).
  std::optional<pv::ProviderError> fail_on_open;
  // Returned after on_end.
  std::optional<pv::ProviderError> fail_on_end;
  pv::AsrConnectionMode mode = pv::AsrConnectionMode::PerSession;
};

class ScriptedProvider final : public pv::StreamingAsrProvider {
 public:
  explicit ScriptedProvider(ProviderScript script) : script_(std::move(script)) {}

  [[nodiscard]] boost::asio::awaitable<pv::ProviderResult<void>> recognize_streaming(
      pv::traits::AudioReceiver audio, pv::traits::EventSender events, pv::StreamingAsrOptions options) const override {
    {
      std::lock_guard lock(mu_);
      options_.push_back(std::move(options));
      chunks_.emplace_back();
    }
    for (const auto& e : script_.on_open) (void)events.send(e);
    if (script_.fail_on_open) co_return std::unexpected(*script_.fail_on_open);
    std::size_t n = 0;
    while (auto chunk = co_await audio.recv()) {
      if (script_.on_chunk) {
        for (auto& e : script_.on_chunk(n, *chunk)) (void)events.send(std::move(e));
      }
      ++n;
      std::lock_guard lock(mu_);
      chunks_.back().push_back(std::move(*chunk));
    }
    for (const auto& e : script_.on_end) (void)events.send(e);
    if (script_.fail_on_end) co_return std::unexpected(*script_.fail_on_end);
    co_return pv::ProviderResult<void>{};
  }

  [[nodiscard]] pv::AsrConnectionMode connection_mode() const override { return script_.mode; }

  [[nodiscard]] boost::asio::awaitable<pv::ProviderResult<void>> shutdown() const override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    co_return pv::ProviderResult<void>{};
  }

  // One entry per stream opened, in order.
  [[nodiscard]] std::vector<pv::StreamingAsrOptions> options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  [[nodiscard]] std::vector<std::vector<pv::AudioChunk>> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  [[nodiscard]] std::size_t streams() const {
    std::lock_guard lock(mu_);
    return options_.size();
  }
  [[nodiscard]] std::size_t shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  ProviderScript script_;
  mutable std::mutex mu_;
  mutable std::vector<pv::StreamingAsrOptions> options_;
  mutable std::vector<std::vector<pv::AudioChunk>> chunks_;
  mutable std::size_t shutdowns_ = 0;
};

}  // namespace kivo_voice_engine::testing
