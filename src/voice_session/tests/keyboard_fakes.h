// A scriptable keyboard side for the keyboard microphone tests: capture handles that
// play frames with scripted errors, device management with scripted start outcomes,
// readiness, releases and discovery, and an application on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/app_fixture.h"
#include "app_lib/app_settings.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input::test {

namespace ka = keyboard_audio;
using namespace std::chrono_literals;

// What happened to the keyboard, in order: "start", "finish", "destroy", "release", ...
class KeyboardJournal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  [[nodiscard]] int count(std::string_view entry) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : entries_) n += e == entry ? 1 : 0;
    return n;
  }
  std::atomic<std::thread::id> destroyed_on{};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

using CaptureStep = std::expected<std::optional<std::vector<float>>, ka::Qv71640Error>;

// Plays its steps in order, then answers nothing.
class FakeCapture final : public ka::Qv71640PcmInput {
 public:
  FakeCapture(std::shared_ptr<KeyboardJournal> journal, std::deque<CaptureStep> steps)
      : journal_(std::move(journal)), steps_(std::move(steps)) {}
  ~FakeCapture() override {
    journal_->destroyed_on = std::this_thread::get_id();
    journal_->add("destroy");
  }
  CaptureStep next_frame() override {
    if (finished_ || steps_.empty()) return std::optional<std::vector<float>>{};
    auto step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }
  void finish_capture() override {
    if (!finished_) journal_->add("finish");
    finished_ = true;
  }

 private:
  std::shared_ptr<KeyboardJournal> journal_;
  std::deque<CaptureStep> steps_;
  bool finished_ = false;
};

// One scripted answer of start_prepared_input.
struct StartOutcome {
  enum Kind { Capture, NotReady, Cancelled, Failed, Device } kind = Capture;
  ka::Qv71640FailureKind failure = ka::Qv71640FailureKind::DeviceUnavailable;
  ka::Qv71640RecoveryAction action = ka::Qv71640RecoveryAction::None;
  static StartOutcome device(ka::Qv71640FailureKind kind, ka::Qv71640RecoveryAction action) {
    return StartOutcome{Device, kind, action};
  }
};

// Device management as the tests script it. Answers at once; the outcome list is played
// in order and its last entry repeats.
class FakeKeyboardDevices final : public ka::KeyboardDeviceManagement {
 public:
  explicit FakeKeyboardDevices(base::rt::Clock& clock, std::shared_ptr<KeyboardJournal> journal)
      : clock_(&clock), journal_(std::move(journal)) {}

  boost::asio::awaitable<ka::StartedCapture> start_prepared_input(ka::KeyboardAudioIdentity identity,
                                                                  ka::StartCancelFlag) override {
    StartOutcome outcome;
    {
      std::lock_guard lock(mu_);
      ++starts;
      started_identities.push_back(identity);
      outcome = outcomes.empty() ? StartOutcome{} : outcomes.front();
      if (preferred_after_first_start) force_keyboard(*std::exchange(preferred_after_first_start, std::nullopt));
      if (outcomes.size() > 1) outcomes.pop_front();
    }
    journal_->add("start");
    switch (outcome.kind) {
      case StartOutcome::Capture:
        co_return std::make_unique<FakeCapture>(journal_, capture_steps);
      case StartOutcome::NotReady: co_return std::unexpected(ka::KeyboardAudioInputError::not_ready());
      case StartOutcome::Cancelled: co_return std::unexpected(ka::KeyboardAudioInputError::cancelled());
      case StartOutcome::Failed: co_return std::unexpected(ka::KeyboardAudioInputError::failed());
      case StartOutcome::Device:
        co_return std::unexpected(ka::KeyboardAudioInputError::device(outcome.failure, outcome.action));
    }
    co_return std::unexpected(ka::KeyboardAudioInputError::failed());
  }
  boost::asio::awaitable<bool> keyboard_audio_subscription_ready(ka::KeyboardAudioIdentity identity) override {
    std::function<bool(const ka::KeyboardAudioIdentity&, base::rt::Clock::TimePoint)> rule;
    {
      std::lock_guard lock(mu_);
      ++ready_queries;
      rule = ready;
    }
    co_return rule ? rule(identity, clock_->now()) : false;
  }
  boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(ka::KeyboardAudioIdentity) override {
    journal_->add("release");
    std::lock_guard lock(mu_);
    ++releases;
    co_return release_answer;
  }
  boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() override {
    journal_->add("resync");
    std::lock_guard lock(mu_);
    ++resyncs;
    co_return resync_answer;
  }
  boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() override {
    journal_->add("discover");
    std::lock_guard lock(mu_);
    ++discoveries;
    if (initialize_answer && commits_routing) {
      if (auto state = routing.lock()) {
        std::lock_guard routing_lock(state->mu);
        state->initialized = true;
      }
    }
    co_return initialize_answer;
  }

  // Scripted (set before use).
  std::deque<StartOutcome> outcomes{StartOutcome{}};
  std::deque<CaptureStep> capture_steps;
  std::function<bool(const ka::KeyboardAudioIdentity&, base::rt::Clock::TimePoint)> ready;
  base::Result<bool> release_answer = true;
  base::Status resync_answer{};
  base::Status initialize_answer{};
  bool commits_routing = true;  // a successful discovery marks the routing initialised
  // The keyboard a rediscovery forces into the routing after the first start.
  std::optional<ka::preferred_input::Keyboard> preferred_after_first_start;
  // The settings store's routing state that discovery commits to.
  std::weak_ptr<app_settings::AudioInputRoutingState> routing;

  // Recorded; the counters are read by the test thread while the tasks run.
  std::atomic<int> starts = 0;
  std::atomic<int> ready_queries = 0;
  std::atomic<int> releases = 0;
  std::atomic<int> resyncs = 0;
  std::atomic<int> discoveries = 0;
  std::vector<ka::KeyboardAudioIdentity> started_identities;

 private:
  void force_keyboard(const ka::preferred_input::Keyboard& keyboard) {
    if (auto state = routing.lock()) {
      std::lock_guard routing_lock(state->mu);
      state->forced_keyboard = app_settings::KeyboardAudioInput{keyboard.device_id, keyboard.display_name,
                                                                keyboard.peripheral_uuid, keyboard.service_uuid};
    }
  }

  mutable std::mutex mu_;
  base::rt::Clock* clock_;
  std::shared_ptr<KeyboardJournal> journal_;
};

inline const ka::KeyboardAudioIdentity kIdentity{"kb-1", "PERIPH-A", "SERVICE-1"};
inline ka::preferred_input::Keyboard keyboard_preference(const ka::KeyboardAudioIdentity& id) {
  return ka::preferred_input::Keyboard{id.device_id, "Veltrane", id.peripheral_uuid, id.service_uuid};
}

// Saves `input` as the user's choice in the settings file, drops any forced keyboard and
// sets whether keyboard audio routing counts as initialised (managing the routing state
// for an application assembled without the shell).
inline void prefer(const AppHandle& app, const ka::PreferredAudioInput& input, bool routing_initialized = true) {
  if (!app.try_state<app_settings::AudioInputRoutingState>()) {
    (void)app.manage(std::make_shared<app_settings::AudioInputRoutingState>());
  }
  app_settings::PreferredAudioInput stored;
  if (const auto* system = std::get_if<ka::preferred_input::System>(&input)) {
    stored = app_settings::SystemAudioInput{system->device_id, system->label};
  } else if (const auto* keyboard = std::get_if<ka::preferred_input::Keyboard>(&input)) {
    stored = app_settings::KeyboardAudioInput{keyboard->device_id, keyboard->display_name, keyboard->peripheral_uuid,
                                              keyboard->service_uuid};
  }
  ASSERT_TRUE(app_settings::set_preferred_audio_input(app, stored));
  auto& routing = app.state<app_settings::AudioInputRoutingState>();
  std::lock_guard lock(routing.mu);
  routing.forced_keyboard.reset();
  routing.automatic = false;
  routing.initialized = routing_initialized;
}

// An application on a manual clock with the fake keyboard managed.
class KeyboardAppTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(handle().manage(std::make_shared<VoiceSessionClock>(VoiceSessionClock{clock})));
    devices = std::make_shared<FakeKeyboardDevices>(*clock, journal);
    prefer(handle(), ka::preferred_input::Automatic{});
    devices->routing = handle().try_state<app_settings::AudioInputRoutingState>();
    auto state = std::make_shared<ka::KeyboardAudioSubscriptionState>();
    state->devices = devices;
    ASSERT_TRUE(handle().manage(std::move(state)));
    cancel = std::make_shared<std::atomic<bool>>(false);
  }

  // Runs `task` on the runtime, moving the manual clock in `step`s whenever something
  // waits on it; sets the cancel flag once the clock reaches `cancel_at`. Returns the
  // result and the clock time (since the start) at which the task finished.
  template <class T>
  std::pair<T, std::chrono::milliseconds> drive(boost::asio::awaitable<T> task,
                                                std::optional<std::chrono::milliseconds> cancel_at = std::nullopt,
                                                std::chrono::milliseconds step = 5ms) {
    const auto start = clock->now();
    if (cancel_at && *cancel_at == 0ms) cancel->store(true, std::memory_order_release);
    auto job = handle().runtime().spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!job.is_finished()) {
      EXPECT_LT(std::chrono::steady_clock::now(), give_up) << "task never finished";
      if (std::chrono::steady_clock::now() > give_up) break;
      if (cancel_at && clock->now() - start >= *cancel_at) cancel->store(true, std::memory_order_release);
      if (clock->pending() > 0) {
        clock->advance(step);
      } else {
        std::this_thread::yield();
      }
    }
    auto outcome = job.blocking_join();
    EXPECT_TRUE(outcome.has_value());
    return {std::move(*outcome), std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start)};
  }

  // Waits (real time, bounded) until `done` holds.
  template <class F>
  bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<KeyboardJournal> journal = std::make_shared<KeyboardJournal>();
  std::shared_ptr<FakeKeyboardDevices> devices;
  ka::StartCancelFlag cancel;
};

}  // namespace app_lib::voice_input::test
