// The application's one prepared keyboard-microphone subscription, the keyboard it was
// prepared for and the last preparation failure, behind a one-permit FIFO async lock.
// Device management synchronises it after each discovery; the voice pipeline starts
// captures from it. Blocking work (preparation, teardown, capture start, health
// questions) runs on the runtime's blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/runtime/mutex.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/qv71640/audio/input.h"
#include "murmex_keyboard/qv71640/audio/pcm_source.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace murmex_keyboard::qv71640::audio {

// The keyboard microphone a subscription is for; the same target when all four fields
// are equal byte for byte.
struct KeyboardAudioTarget {
  std::string device_id;
  std::string hid_path;
  std::string peripheral_uuid;
  std::string service_uuid;
  friend bool operator==(const KeyboardAudioTarget&, const KeyboardAudioTarget&) = default;
};

// Device id exactly, both UUIDs ignoring ASCII case; the HID path is not compared.
[[nodiscard]] bool matches_media_source(const KeyboardAudioTarget& target, const KeyboardAudioIdentity& source);

using StartedInput = std::expected<std::unique_ptr<Qv71640PcmInput>, KeyboardAudioInputError>;

class Qv71640SubscriptionRegistry {
 public:
  using Subscription = std::shared_ptr<Qv71640HostControlledPcmSubscription>;

  // Empty: neither a prepared subscription nor a failure. `runtime` and the services
  // outlive the registry.
  Qv71640SubscriptionRegistry(base::rt::Runtime& runtime, Qv71640AudioServices services);
  Qv71640SubscriptionRegistry(const Qv71640SubscriptionRegistry&) = delete;
  Qv71640SubscriptionRegistry& operator=(const Qv71640SubscriptionRegistry&) = delete;

  // Holds a healthy subscription for `target`, or none: the same healthy target costs
  // nothing; a changed or unhealthy one is replaced in one blocking step under the lock,
  // but not while a capture runs on it (kept until a pass after the capture ends).
  [[nodiscard]] boost::asio::awaitable<base::Status> sync_target(std::optional<KeyboardAudioTarget> target);
  [[nodiscard]] boost::asio::awaitable<std::optional<KeyboardAudioTarget>> prepared_target();
  [[nodiscard]] boost::asio::awaitable<bool> is_ready(KeyboardAudioIdentity source);
  // A capture on the prepared subscription of `source`; the lock is released before the
  // capture starts.
  [[nodiscard]] boost::asio::awaitable<StartedInput> start_prepared(KeyboardAudioIdentity source,
                                                                    StartCancelFlag cancel);
  [[nodiscard]] boost::asio::awaitable<base::Result<bool>> release_unhealthy(KeyboardAudioIdentity source);
  [[nodiscard]] boost::asio::awaitable<bool> has_active_input();
  // Drops `subscription` on the blocking pool; "keyboard microphone release failed".
  [[nodiscard]] boost::asio::awaitable<base::Status> teardown(Subscription subscription);

 private:
  struct Prepared {
    KeyboardAudioTarget target;
    Subscription subscription;
  };
  // Asks a question of the subscription on the blocking pool (a start may hold the
  // source's lock for seconds); answered_true is false when the task did not complete.
  [[nodiscard]] boost::asio::awaitable<base::Result<bool>> ask(const Subscription& subscription, bool healthy);
  [[nodiscard]] static bool answered_true(const base::Result<bool>& answer);

  base::rt::Runtime* runtime_;
  Qv71640AudioServices services_;
  base::rt::AsyncMutex lock_;
  std::optional<Prepared> prepared_;
  std::optional<std::pair<KeyboardAudioTarget, Qv71640Error>> last_failure_;
};

}  // namespace murmex_keyboard::qv71640::audio
