// The audio route (which host, what the keyboard open did, cancel moments) and the event
// pumps (order, levels, errors, ending) over real hosts and a recording pipeline.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/audio_route.h"

#include "base/log/testing/capture_sink.h"
#include "keyboard_fakes.h"
#include "platform/fake/audio_devices.h"

namespace app_lib::voice_input::test {
namespace {

namespace ph = pipeline_host;
namespace cmd = kivo_voice_pipeline::command;
namespace ev = kivo_voice_pipeline::event;
using kivo_voice_pipeline::PipelineCommand;
using kivo_voice_pipeline::PipelineEvent;
using FK = ka::Qv71640FailureKind;
using RA = ka::Qv71640RecoveryAction;

// What the recording pipeline received, in order.
struct CommandLog {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> non_audio() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : entries)
      if (e != "Audio") out.push_back(e);
    return out;
  }
};

// A pipeline that records commands; StartTurn starts "turn-1", Commit ends it with "hello".
struct RecordingPipeline {
  using NodeEvent = int;
  std::shared_ptr<CommandLog> log;
  std::optional<base::rt::Sender<int>> node_events;  // kept so the pipeline runs until Shutdown
  void attach_node_events(base::rt::Sender<int> sink) { node_events = std::move(sink); }
  boost::asio::awaitable<kivo_voice_pipeline::runner::StepResult> handle(kivo_voice_pipeline::BasePipeline&,
                                                                         PipelineCommand command) {
    kivo_voice_pipeline::runner::EventList out;
    if (std::holds_alternative<cmd::StartTurn>(command)) {
      log->add("StartTurn");
      out.push_back(ev::TurnStarted{"turn-1"});
    } else if (std::holds_alternative<cmd::Audio>(command)) {
      log->add("Audio");
    } else if (std::holds_alternative<cmd::Commit>(command)) {
      log->add("Commit");
      out.push_back(ev::AsrTurnFinal{"turn-1", "hello"});
      out.push_back(ev::TurnEnded{"turn-1", kivo_voice_pipeline::TurnOutcome::Completed});
    } else if (const auto* cancel = std::get_if<cmd::Cancel>(&command)) {
      log->add("Cancel" + std::to_string(cancel->reason));
    } else if (std::holds_alternative<cmd::Shutdown>(command)) {
      log->add("Shutdown");
    } else {
      log->add("Other");
    }
    co_return out;
  }
  boost::asio::awaitable<kivo_voice_pipeline::runner::StepResult> on_node_event(kivo_voice_pipeline::BasePipeline&,
                                                                                int) {
    co_return kivo_voice_pipeline::runner::EventList{};
  }
};

// Records what the pumps deliver.
class RecordingSink final : public ph::PipelineEventSink {
 public:
  boost::asio::awaitable<void> handle_pipeline_event(PipelineEventContext context, PipelineEvent event) override {
    std::lock_guard lock(mu_);
    session_ids_.push_back(context.session_id);
    if (const auto* e = std::get_if<ev::Error>(&event)) {
      events_.push_back("Error:" + e->message + (e->turn_id ? ":turn" : ":none"));
    } else if (std::holds_alternative<ev::TurnStarted>(event)) {
      events_.push_back("TurnStarted");
    } else if (const auto* f = std::get_if<ev::AsrTurnFinal>(&event)) {
      events_.push_back("AsrTurnFinal:" + f->text);
    } else if (std::holds_alternative<ev::TurnEnded>(event)) {
      events_.push_back("TurnEnded");
    }
    co_return;
  }
  void emit_voice_level(const AppHandle&, VoiceSurfaceRevision, const std::optional<std::string>& client,
                        const std::string& window, float level) override {
    std::lock_guard lock(mu_);
    levels_.push_back(level);
    EXPECT_EQ(client, std::optional<std::string>("client-7"));
    EXPECT_EQ(window, "floater");
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t levels() const {
    std::lock_guard lock(mu_);
    return levels_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> session_ids_;
  std::vector<float> levels_;
};

class AudioRouteTest : public KeyboardAppTest {
 protected:
  void SetUp() override {
    KeyboardAppTest::SetUp();
    platform::fake::FakeDeviceSpec spec;
    spec.name = "Mic";
    spec.capture = std::vector<float>(16000, 0.05F);
    mic_host->add_device(spec);
    mic_host->set_default_input("Mic");
    ASSERT_TRUE(handle().manage(std::make_shared<ph::AudioPlatformState>(
        ph::AudioPlatformState{kivo_audio::engine::AudioPlatform{mic_host, nullptr}})));
    ASSERT_TRUE(handle().manage(std::make_shared<ph::PipelineEventSinkState>(ph::PipelineEventSinkState{sink})));
  }

  kivo_voice_pipeline::PipelineHandle pipeline() {
    return kivo_voice_pipeline::PipelineRunner::spawn_handler(handle().runtime(), RecordingPipeline{commands, std::nullopt});
  }

  // Installs a fresh scripted keyboard side.
  void reset_keyboard() {
    journal = std::make_shared<KeyboardJournal>();
    devices = std::make_shared<FakeKeyboardDevices>(*clock, journal);
    devices->routing = handle().try_state<app_settings::AudioInputRoutingState>();
    ka::subscription_state(handle()).devices = devices;
    cancel = std::make_shared<std::atomic<bool>>(false);
    // A fresh microphone each time: a dropped host may still be closing the last one.
    auto fresh = std::make_shared<platform::fake::FakeAudioHost>();
    platform::fake::FakeDeviceSpec spec;
    spec.name = "Mic";
    spec.capture = std::vector<float>(16000, 0.05F);
    fresh->add_device(spec);
    fresh->set_default_input("Mic");
    handle().state<ph::AudioPlatformState>().platform = kivo_audio::engine::AudioPlatform{fresh, nullptr};
    mic_hosts.push_back(std::move(fresh));
  }
  std::vector<std::shared_ptr<platform::fake::FakeAudioHost>> mic_hosts;

  ph::SessionPumpContext context() {
    ph::SessionPumpContext c{handle(), "session-1", "client-7", "floater", "dictation"};
    c.surface_generation = VoiceSurfaceRevision{3};
    return c;
  }

  std::shared_ptr<platform::fake::FakeAudioHost> mic_host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<CommandLog> commands = std::make_shared<CommandLog>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

enum class Host { None, System, External };
enum class Ready { Never, Always, From300ms, From10500ms };

struct RouteCase {
  const char* name;
  ph::ManagedShortcutSource source;
  ka::PreferredAudioInput preferred;
  std::deque<StartOutcome> outcomes;
  Ready ready = Ready::Never;
  std::optional<std::chrono::milliseconds> cancel_at{};
  bool routing_initialized = true;
  base::Status initialize_answer{};
  bool commits_routing = true;
  base::Result<bool> release_answer = true;
  std::optional<ka::KeyboardAudioIdentity> refreshed{};  // preferred keyboard after the first start
  // Expected.
  Host host = Host::None;
  std::string error{};
  int starts = 0;
  int releases = 0;
  int discoveries = 0;
  std::optional<std::chrono::milliseconds> ends_by{};
  std::optional<std::chrono::milliseconds> ends_after{};
};

StartOutcome dev(FK kind, RA action) { return StartOutcome::device(kind, action); }
const StartOutcome kOk{};
const StartOutcome kNotReady{StartOutcome::NotReady};
const ka::KeyboardAudioIdentity kRefreshed{"kb-2", "PERIPH-B", "SERVICE-1"};
const std::string kOpen = "open selected keyboard microphone: ";
const std::string kMedia = "keyboard microphone produced no usable audio";

TEST_F(AudioRouteTest, RouteTableGivesHostsTextsAttemptsAndReleases) {
  const ka::PreferredAudioInput kb = keyboard_preference(kIdentity);
  const ph::ManagedShortcutSource unmanaged = ph::managed_source::Unmanaged{};
  const std::vector<RouteCase> cases = {
      {.name = "cancel before selection", .source = unmanaged, .preferred = kb, .outcomes = {kOk},
       .cancel_at = 0ms, .error = "voice startup cancelled before audio host selection"},
      {.name = "system key ignores keyboard and routing", .source = ph::managed_source::SystemKeyboard{},
       .preferred = kb, .outcomes = {kOk}, .routing_initialized = false, .host = Host::System},
      {.name = "automatic", .source = ph::managed_source::KeyboardProfile{"light-1"},
       .preferred = ka::preferred_input::Automatic{}, .outcomes = {kOk}, .host = Host::System},
      {.name = "named system device records from default", .source = unmanaged,
       .preferred = ka::preferred_input::System{"usb-1", "USB Mic"}, .outcomes = {kOk}, .host = Host::System},
      {.name = "routing discovery fails", .source = unmanaged, .preferred = kb, .outcomes = {kOk},
       .routing_initialized = false, .initialize_answer = base::fail("discover", "no adapter"),
       .error = "initialize keyboard audio routing before voice start: discover: no adapter", .discoveries = 1},
      {.name = "routing initialised then keyboard opens", .source = unmanaged, .preferred = kb, .outcomes = {kOk},
       .routing_initialized = false, .host = Host::External, .starts = 1, .discoveries = 1},
      {.name = "discovery commits no route", .source = unmanaged, .preferred = kb, .outcomes = {kOk},
       .routing_initialized = false, .commits_routing = false,
       .error = "initialize keyboard audio routing before voice start: keyboard audio discovery completed without "
                "committing an effective input route",
       .discoveries = 1},
      {.name = "device failure without action", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::MicrophoneBusy, RA::None)}, .error = kOpen + "keyboard microphone is still held by the previous recording", .starts = 1},
      {.name = "prepared source ready after 300 ms", .source = unmanaged, .preferred = kb,
       .outcomes = {kNotReady, kOk}, .ready = Ready::From300ms, .host = Host::External, .starts = 2,
       .ends_by = 360ms, .ends_after = 300ms},
      {.name = "refreshed identity is opened", .source = unmanaged, .preferred = kb, .outcomes = {kNotReady, kOk},
       .ready = Ready::From300ms, .refreshed = kRefreshed, .host = Host::External, .starts = 2},
      {.name = "prepared source never comes back", .source = unmanaged, .preferred = kb, .outcomes = {kNotReady},
       .error = kOpen + "keyboard microphone is not ready", .starts = 1, .releases = 1},
      {.name = "three attempts then release", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::MediaUnavailable, RA::ReprepareSameDevice)}, .ready = Ready::Always,
       .error = kOpen + kMedia + "; keyboard microphone activation retry failed", .starts = 3, .releases = 1},
      {.name = "budget spent after a late revalidation", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::MediaUnavailable, RA::ReprepareSameDevice)}, .ready = Ready::From10500ms,
       .error = kOpen + kMedia + "; keyboard microphone activation retry failed", .starts = 2, .releases = 2},
      {.name = "revalidation times out", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::MediaUnavailable, RA::ReprepareSameDevice)},
       .error = kOpen + kMedia + "; keyboard microphone recovery failed", .starts = 1, .releases = 1,
       .ends_by = 12030ms, .ends_after = 12000ms},
      {.name = "release subscription", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::DeviceUnavailable, RA::ReleaseSubscription)},
       .error = kOpen + "keyboard microphone is unavailable", .starts = 1, .releases = 1},
      {.name = "release subscription fails", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::DeviceUnavailable, RA::ReleaseSubscription)}, .release_answer = std::unexpected("gatt"),
       .error = kOpen + "keyboard microphone is unavailable; keyboard microphone release failed", .starts = 1,
       .releases = 1},
      {.name = "cancel while waiting for the prepared source", .source = unmanaged, .preferred = kb,
       .outcomes = {kNotReady}, .cancel_at = 100ms, .error = kOpen + "keyboard microphone activation cancelled",
       .starts = 1, .ends_by = 160ms},
      {.name = "cancel during revalidation", .source = unmanaged, .preferred = kb,
       .outcomes = {dev(FK::MediaUnavailable, RA::ReprepareSameDevice)}, .cancel_at = 3000ms,
       .error = kOpen + "keyboard microphone activation cancelled", .starts = 1, .releases = 1, .ends_by = 3030ms},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_keyboard();
    prefer(handle(), c.preferred, c.routing_initialized);
    devices->outcomes = c.outcomes;
    devices->initialize_answer = c.initialize_answer;
    devices->commits_routing = c.commits_routing;
    devices->release_answer = c.release_answer;
    const auto t0 = clock->now();
    const Ready ready = c.ready;
    auto refreshed = c.refreshed;
    devices->ready = [t0, ready, refreshed](const ka::KeyboardAudioIdentity& id, base::rt::Clock::TimePoint now) {
      if (refreshed && id.peripheral_uuid != refreshed->peripheral_uuid) return false;
      switch (ready) {
        case Ready::Never: return false;
        case Ready::Always: return true;
        case Ready::From300ms: return now - t0 >= 300ms;
        case Ready::From10500ms: return now - t0 >= 10500ms;
      }
      return false;
    };
    if (refreshed) devices->preferred_after_first_start = keyboard_preference(*refreshed);
    auto [result, elapsed] =
        drive(ph::create_audio_host(c.source, handle(), pipeline(), "session-1", cancel), c.cancel_at);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->is_system(), c.host == Host::System);
      EXPECT_EQ(result->is_external(), c.host == Host::External);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(devices->starts, c.starts);
    EXPECT_EQ(devices->releases, c.releases);
    EXPECT_EQ(devices->discoveries, c.discoveries);
    if (c.ends_by) {
      EXPECT_LE(elapsed, *c.ends_by);
    }
    if (c.ends_after) {
      EXPECT_GE(elapsed, *c.ends_after);
    }
    if (refreshed) {
      EXPECT_EQ(devices->started_identities.back(), *refreshed);
    }
    EXPECT_TRUE(ka::subscription_state(handle()).repair_lock->try_lock().has_value());
    if (c.host == Host::External) {
      // Drops the host, then the microphone; the repair that follows finds the source ready.
      devices->ready = [](const auto&, auto) { return true; };
      const int queries = devices->ready_queries;
      result = std::unexpected(std::string("dropped"));
      EXPECT_TRUE(eventually([&] { return journal->count("destroy") == 1; }));
      EXPECT_TRUE(eventually([&] { return devices->ready_queries > queries; }));
    }
  }
}

// A system preference opens the microphone it names (by device id or label) where it is
// connected, and the default input where it is not.
TEST_F(AudioRouteTest, ANamedSystemMicrophoneIsOpenedWhereItIsConnected) {
  const struct {
    const char* name;
    ka::preferred_input::System preferred;
    bool named_opens;
  } cases[] = {
      {"by its label", {"usb-1", "USB Mic"}, true},
      {"by its device id", {"USB Mic", "Desk microphone"}, true},
      {"not connected", {"usb-9", "Gone Mic"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_keyboard();
    auto host = std::make_shared<platform::fake::FakeAudioHost>();
    platform::fake::FakeDeviceSpec spec;
    spec.capture = std::vector<float>(16000, 0.05F);
    spec.name = "Mic";
    auto fallback = host->add_device(spec);
    spec.name = "USB Mic";
    auto named = host->add_device(spec);
    host->set_default_input("Mic");
    handle().state<ph::AudioPlatformState>().platform = kivo_audio::engine::AudioPlatform{host, nullptr};
    mic_hosts.push_back(host);
    prefer(handle(), c.preferred);
    auto [result, elapsed] =
        drive(ph::create_audio_host(ph::managed_source::Unmanaged{}, handle(), pipeline(), "session-1", cancel));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_system());
    EXPECT_EQ(named->playing(), c.named_opens);
    EXPECT_EQ(fallback->playing(), !c.named_opens);
  }
}

TEST_F(AudioRouteTest, LateCancelReleasesInputThenSessionAndSpawnsNoHost) {
  base::log::testing::CaptureSink logs;
  prefer(handle(), keyboard_preference(kIdentity));
  devices->ready = [](const auto&, auto) { return true; };
  // The activation completes just as the session is cancelled.
  struct CancellingDevices final : ka::KeyboardDeviceManagement {
    std::shared_ptr<FakeKeyboardDevices> inner;
    boost::asio::awaitable<ka::StartedCapture> start_prepared_input(ka::KeyboardAudioIdentity id,
                                                                    ka::StartCancelFlag flag) override {
      auto started = co_await inner->start_prepared_input(std::move(id), flag);
      flag->store(true, std::memory_order_release);
      co_return started;
    }
    boost::asio::awaitable<bool> keyboard_audio_subscription_ready(ka::KeyboardAudioIdentity id) override {
      co_return co_await inner->keyboard_audio_subscription_ready(std::move(id));
    }
    boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(ka::KeyboardAudioIdentity id) override {
      co_return co_await inner->release_unhealthy_input(std::move(id));
    }
    boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() override {
      co_return co_await inner->resynchronize_keyboard_audio_routing_for_voice();
    }
    boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() override {
      co_return co_await inner->initialize_keyboard_audio_routing_for_voice();
    }
  };
  auto cancelling = std::make_shared<CancellingDevices>();
  cancelling->inner = devices;
  ka::subscription_state(handle()).devices = cancelling;
  auto [result, elapsed] =
      drive(ph::create_audio_host(ph::managed_source::Unmanaged{}, handle(), pipeline(), "session-1", cancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "open selected keyboard microphone: keyboard microphone activation cancelled");
  ASSERT_TRUE(eventually([&] { return journal->count("destroy") == 1; }));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"start", "finish", "destroy"}));
  EXPECT_TRUE(logs.contains("released late input before host spawn"));
  ASSERT_TRUE(eventually([&] { return devices->ready_queries > 0; }));  // the repair has started
  EXPECT_TRUE(commands->non_audio().empty());
}

// The user lets go while the system microphone's engine starts (it asks for the default
// input meanwhile): the host goes before any turn, so no recognition session opens.
TEST_F(AudioRouteTest, CancelWhileTheSystemHostStartsReleasesItBeforeAnyTurn) {
  struct CancellingHost final : platform::audio::AudioHost {
    std::shared_ptr<platform::fake::FakeAudioHost> inner;
    ka::StartCancelFlag flag;
    base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override {
      return inner->devices();
    }
    std::shared_ptr<platform::audio::AudioDevice> default_input_device() override {
      flag->store(true, std::memory_order_release);
      return inner->default_input_device();
    }
    std::shared_ptr<platform::audio::AudioDevice> default_output_device() override {
      return inner->default_output_device();
    }
  };
  base::log::testing::CaptureSink logs;
  prefer(handle(), ka::preferred_input::Automatic{});
  auto host = std::make_shared<CancellingHost>();
  host->inner = mic_host;
  host->flag = cancel;
  handle().state<ph::AudioPlatformState>().platform = kivo_audio::engine::AudioPlatform{host, nullptr};
  auto [result, elapsed] =
      drive(ph::create_audio_host(ph::managed_source::Unmanaged{}, handle(), pipeline(), "session-1", cancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "voice startup cancelled during audio host creation");
  EXPECT_TRUE(logs.contains("cancelled while the system microphone started"));
  // The released host ends its pipeline, which never saw a StartTurn.
  ASSERT_TRUE(eventually([&] {
    const auto seen = commands->non_audio();
    return !seen.empty() && seen.back() == "Shutdown";
  }));
  EXPECT_EQ(commands->non_audio(), (std::vector<std::string>{"Cancel2", "Shutdown"}));
}

// The system microphone's engine takes long to start (here: until the test lets it):
// the starts wait on the blocking pool, so with every async worker's worth of them
// waiting another task still runs meanwhile; released, each start gives its host.
TEST_F(AudioRouteTest, ASlowEngineStartHoldsNoAsyncWorker) {
  struct SlowHost final : platform::audio::AudioHost {
    std::shared_ptr<platform::fake::FakeAudioHost> inner;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int waiting = 0;
    base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override {
      return inner->devices();
    }
    std::shared_ptr<platform::audio::AudioDevice> default_input_device() override {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return inner->default_input_device();
    }
    std::shared_ptr<platform::audio::AudioDevice> default_output_device() override {
      return inner->default_output_device();
    }
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  prefer(handle(), ka::preferred_input::Automatic{});
  auto host = std::make_shared<SlowHost>();
  host->inner = mic_host;
  handle().state<ph::AudioPlatformState>().platform = kivo_audio::engine::AudioPlatform{host, nullptr};
  struct Released {
    SlowHost& host;
    ~Released() { host.release(); }
  } released_at_end{*host};  // also when an assertion below fails

  auto& runtime = handle().runtime();
  const std::size_t workers = runtime.worker_count();
  std::vector<base::rt::JoinHandle<base::Result<ph::ActiveAudioPipelineHost>>> starts;
  for (std::size_t i = 0; i < workers; ++i) {
    starts.push_back(runtime.spawn(ph::create_audio_host(ph::managed_source::Unmanaged{}, handle(), pipeline(),
                                                         "session-" + std::to_string(i), cancel)));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host->mu);
    return host->waiting == static_cast<int>(workers);
  }));
  auto other = runtime.spawn([]() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_TRUE(eventually([&] { return other.is_finished(); }))
      << "every async worker waits for an engine start";
  host->release();
  for (auto& start : starts) {
    auto outcome = start.blocking_join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_TRUE((*outcome)->is_system());
  }
  auto seven = other.blocking_join();
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(*seven, 7);
}

// A source that hands out 30 ms frames of a steady tone, then nothing.
class ToneInput final : public kivo_voice_pipeline::audio_io::AudioInput {
 public:
  explicit ToneInput(int frames) : left_(frames) {}
  kivo_voice_pipeline::PipelineResult<std::optional<kivo_voice_pipeline::AudioFrame>> next_frame() override {
    if (left_ == 0) return std::optional<kivo_voice_pipeline::AudioFrame>{};
    --left_;
    return kivo_voice_pipeline::AudioFrame{"keyboard", std::vector<float>(480, 0.2F), 16000, 1};
  }

 private:
  int left_;
};

TEST_F(AudioRouteTest, PumpForwardsCommandsAndDeliversEventsInOrderWithLevelsApart) {
  auto spawned = kivo_voice_pipeline::local_audio::ExternalAudioPipelineHost::spawn(
      handle().runtime(), pipeline(), std::make_unique<ToneInput>(40), ph::keyboard_host_config(handle(), "s"));
  ASSERT_TRUE(spawned);
  ph::ActiveAudioPipelineHost host(ph::ActiveAudioPipelineHost::External{nullptr, std::move(*spawned)});
  ASSERT_TRUE(handle().runtime().block_on(host.send(cmd::StartTurn{})));
  auto [tx, rx] = base::rt::channel<PipelineCommand>(64);
  auto pump = handle().runtime().spawn(ph::run_local_audio_event_loop(context(), std::move(host), std::move(rx)));
  ASSERT_TRUE(eventually([&] { return sink->levels() >= 5; }));
  ASSERT_TRUE(tx.try_send(cmd::Commit{}));
  ASSERT_TRUE(eventually([&] { return sink->events().size() >= 3; }));
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"TurnStarted", "AsrTurnFinal:hello", "TurnEnded"}));

  // Dropping the session's sender sends Shutdown to the host and ends the pump.
  { auto gone = std::move(tx); }
  ASSERT_TRUE(pump.blocking_join());
  ASSERT_TRUE(eventually([&] {
    auto seen = commands->non_audio();
    return !seen.empty() && seen.back() == "Shutdown";
  }));
  auto seen = commands->non_audio();
  EXPECT_EQ(seen.front(), "StartTurn");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Commit"), seen.end());
}

TEST_F(AudioRouteTest, FailingKeyboardEndsThePumpWithOneErrorAndReleasesTheMicrophone) {
  devices->ready = [](const auto&, auto) { return true; };
  const ka::Qv71640Error lost(FK::StreamInterrupted, RA::ReprepareSameDevice, false, "gone");
  auto opened = ka::wrap_opened_input(
      handle(), kIdentity,
      std::make_unique<FakeCapture>(journal, std::deque<CaptureStep>{std::vector<float>(480, 0.1F), std::unexpected(lost)}));
  auto spawned = kivo_voice_pipeline::local_audio::ExternalAudioPipelineHost::spawn(
      handle().runtime(), pipeline(), std::move(opened.input), ph::keyboard_host_config(handle(), "s"));
  ASSERT_TRUE(spawned);
  ph::ActiveAudioPipelineHost host(ph::ActiveAudioPipelineHost::External{std::move(opened.session), std::move(*spawned)});
  ASSERT_TRUE(handle().runtime().block_on(host.send(cmd::StartTurn{})));
  auto [tx, rx] = base::rt::channel<PipelineCommand>(64);
  auto pump = handle().runtime().spawn(ph::run_local_audio_event_loop(context(), std::move(host), std::move(rx)));
  ASSERT_TRUE(pump.blocking_join());
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Error:keyboard microphone input was interrupted:none");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("Error"); }), 1);
  // The pump let go of the session's queue and of the host: the microphone is released.
  EXPECT_FALSE(tx.try_send(cmd::Commit{}));
  ASSERT_TRUE(eventually([&] { return journal->count("destroy") == 1; }));
  ASSERT_TRUE(eventually([&] { return devices->ready_queries > 0; }));  // the repair has started
  ASSERT_TRUE(eventually([&] {
    auto seen = commands->non_audio();
    return std::find(seen.begin(), seen.end(), "Cancel2") != seen.end();
  }));
}

TEST_F(AudioRouteTest, RemotePumpForwardsEventsReportsFailedForwardsAndShutsDownOnClose) {
  auto [tx, rx] = base::rt::channel<PipelineCommand>(64);
  auto pump = handle().runtime().spawn(ph::run_dictation_pipeline_host(context(), pipeline(), std::move(rx)));
  ASSERT_TRUE(tx.try_send(cmd::StartTurn{}));
  ASSERT_TRUE(tx.try_send(cmd::Commit{}));
  ASSERT_TRUE(eventually([&] { return sink->events().size() >= 3; }));
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"TurnStarted", "AsrTurnFinal:hello", "TurnEnded"}));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(pump.blocking_join());
  // The pump hands the shutdown to the pipeline's queue and ends; the pipeline's own task
  // takes it from there.
  ASSERT_TRUE(eventually([&] { return commands->non_audio().size() >= 3; }));
  EXPECT_EQ(commands->non_audio(), (std::vector<std::string>{"StartTurn", "Commit", "Shutdown"}));
}

}  // namespace
}  // namespace app_lib::voice_input::test
