// Session admission and start against real things: the scripted Volcano server over wss
// reached through the normalised cloud voice settings with the account token as bearer,
// real pipelines, the system host on a fake capture device and the keyboard host on the
// fake keyboard source, both playing espeak-ng speech. Sessions are ended through the
// manager slot and Shutdown.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/recognition_context.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/stop.h"
#include "live_session_fixture.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::voice_input::test {
namespace {

namespace cmd = kivo_voice_pipeline::command;
using kivo_voice_pipeline::PipelineCommand;

using namespace live;

class SessionStartTest : public LiveSessionTest {
 protected:
  // A shortcut press holding a gate token with its bound surface.
  DeliveryOperationReceipt press() {
    auto decision = shortcuts->handle_gesture(kTap);
    EXPECT_TRUE(decision.token.has_value());
    auto surface = shortcuts->begin_and_bind_voice_surface("toggle", *decision.token);
    EXPECT_TRUE(surface.has_value());
    return DeliveryOperationReceipt{decision.token, std::nullopt, surface};
  }

  // The speech in the server's audio packets (16-bit PCM): the loudest sample.
  int loudest_sample() const {
    int loudest = 0;
    for (const auto& frame : volcano->frames()) {
      if (frame.message_type != 2) continue;
      for (std::size_t i = 0; i + 1 < frame.payload.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(frame.payload[i]);
        const auto hi = static_cast<unsigned char>(frame.payload[i + 1]);
        const int v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        loudest = std::max(loudest, std::abs(v));
      }
    }
    return loudest;
  }

  // Puts a running session into the slot directly; its queue's far end is kept.
  void put_session(std::optional<std::string> owner, std::string window, std::string id = "other",
                   std::optional<shortcut::ShortcutGateToken> token = std::nullopt) {
    ActiveVoiceSession session;
    session.session_id = std::move(id);
    session.client_id = std::move(owner);
    session.source_window = std::move(window);
    session.receipt.gate_token = token;
    auto [tx, rx] = base::rt::channel<PipelineCommand>(64);
    session.command_sender.emplace(std::move(tx));
    commands.emplace(std::move(rx));
    with_slot([&](VoiceInputManagerSlot& slot) {
      if (!slot.manager) slot.manager.emplace();
      slot.manager->active.emplace(std::move(session));
      return 0;
    });
  }
  [[nodiscard]] std::optional<std::string> active_id() {
    return with_slot([](VoiceInputManagerSlot& slot) -> std::optional<std::string> {
      if (!slot.manager || !slot.manager->active) return std::nullopt;
      return slot.manager->active->session_id;
    });
  }

};

// What a failed start returns and undoes: the slot as it was (or emptied again after the
// install), and the surface generation rolled back before the commit or kept after it.
struct FailureCase {
  const char* name;
  std::function<void(VoiceStartRequest&)> arrange;
  std::string error;
  enum class Surface { Unchanged, RolledBack, Committed } surface;
  enum class Slot { Empty, Kept } slot = Slot::Empty;
};

TEST_F(SessionStartTest, EachFailureUndoesWhatItStarted) {
  using S = FailureCase::Surface;
  const std::vector<FailureCase> cases = {
      {"key press no longer current",
       [this](VoiceStartRequest&) { (void)press(); }, "Voice input operation cancelled",
       S::Unchanged},
      {"another client's session",
       [this](VoiceStartRequest&) { put_session("c-2", "main"); },
       "Voice input is already active for another client", S::Unchanged, FailureCase::Slot::Kept},
      {"same client, other window",
       [this](VoiceStartRequest&) { put_session("c-1", "floater"); },
       "Voice input is already active for another client", S::Unchanged, FailureCase::Slot::Kept},
      {"own generation replaced",
       [this](VoiceStartRequest& r) {
         auto receipt = press();
         r = shortcut_request(receipt);
         (void)voice_surface::begin_voice_surface();
       },
       "Voice input operation superseded", S::Unchanged},
      {"engine loading",
       [this](VoiceStartRequest&) { engine_status_state(app).status = VoiceEngineStatus::loading(); },
       "ASR engine is loading.", S::RolledBack},
      {"unknown polish template",
       [](VoiceStartRequest& r) { r.polish = PolishRequest{" no-such-template "}; },
       "Template not found", S::RolledBack},
      {"signed out",
       [this](VoiceStartRequest&) { account->set_access_token(std::nullopt); },
       "Failed to build ASR config: " + std::string(cloud_voice::kNotSignedIn), S::RolledBack},
      {"no manager",
       [this](VoiceStartRequest&) {
         with_slot([](VoiceInputManagerSlot& slot) {
           slot.manager.reset();
           return 0;
         });
       },
       "Voice engine not initialized", S::RolledBack},
      {"no language model for polish",
       [](VoiceStartRequest& r) { r.polish = PolishRequest{"casual"}; },
       "LLM provider murmex-cloud is not configured", S::Committed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_slot([](VoiceInputManagerSlot& slot) {
      slot.manager.emplace();
      return 0;
    });
    shortcut::clear_shortcut_gate();
    engine_status_state(app).status = VoiceEngineStatus::ready();
    account->set_access_token(std::string(kToken));
    app.state<ph::AudioPlatformState>().platform = kivo_audio::engine::AudioPlatform{mic_host, nullptr};
    (void)fake_windows->take_emitted();

    VoiceStartRequest request = client_request();
    c.arrange(request);
    const auto before = voice_surface::current_voice_surface();
    auto result = start(request);
    ASSERT_FALSE(result) << "started " << *result;
    EXPECT_EQ(result.error().into_message(), c.error);
    const auto after = voice_surface::current_voice_surface();
    if (c.surface == S::Committed) {
      ASSERT_TRUE(after && before);
      EXPECT_GT(after->value, before->value) << "the committed generation stays current";
    } else {
      EXPECT_EQ(after, before);
    }
    if (c.slot == FailureCase::Slot::Kept) {
      EXPECT_EQ(active_id(), "other");
    } else {
      EXPECT_EQ(active_id(), std::nullopt);
    }
    EXPECT_TRUE(latency_stages().empty()) << "no trace was started";
  }
  EXPECT_TRUE(volcano->handshakes().empty()) << "no failed start reached the server";
}

TEST_F(SessionStartTest, APolishStartLoadsTheUserTemplatesTheStartUpFailedToLoad) {
  // The start-up hydration never succeeded: the configuration holds the built-ins only,
  // while drevan.db holds the user's template.
  ASSERT_TRUE(app.manage(std::make_shared<polish::PolishHydrationGuard>()));
  polish::PolishTemplate mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.prompt = "{{ input }}";
  ASSERT_TRUE(polish::save_polish_templates(app, {mine}));

  VoiceStartRequest request = client_request();
  request.polish = PolishRequest{"mine"};
  auto result = start(request);
  ASSERT_FALSE(result);
  // Past the template: what stops it now is the missing language model.
  EXPECT_EQ(result.error().into_message(), "LLM provider murmex-cloud is not configured");
  const auto templates = app.state<polish::PolishConfigState>().get().templates;
  EXPECT_TRUE(std::ranges::any_of(templates, [](const auto& t) { return t.id == "mine"; }));
}

// The engine check is a wait between the two admissions; holding the engine status lock
// parks the start there while the test changes the world.
class SessionStartRaceTest : public SessionStartTest {
 protected:
  template <class F>
  VoiceStartResult start_parked(VoiceStartRequest request, F meanwhile) {
    auto& engine = engine_status_state(app);
    auto held = engine.mutex.blocking_lock();
    auto job = rt.spawn(start_voice_input_internal(app, manager_slot(app), std::move(request)));
    EXPECT_TRUE(drive_until([&] { return engine.mutex.waiters() == 1; }, false));
    meanwhile();
    held.unlock();
    drive_until([&] { return job.is_finished(); });
    auto done = job.blocking_join();
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(VoiceInputOperationError("start task failed"));
  }
};

TEST_F(SessionStartRaceTest, SecondAdmissionJoinsOrRefusesAndRollsTheReservationBack) {
  const auto before = voice_surface::current_voice_surface();
  auto joined = start_parked(client_request(), [&] { put_session("c-1", "main", "running"); });
  ASSERT_TRUE(joined) << joined.error().into_message();
  EXPECT_EQ(*joined, "running");
  EXPECT_EQ(voice_surface::current_voice_surface(), before);
  EXPECT_TRUE(received_commands().empty()) << "the joined session is left alone";

  with_slot([](VoiceInputManagerSlot& slot) {
    slot.manager->active.reset();
    return 0;
  });
  auto refused = start_parked(client_request(), [&] { put_session("c-2", "main", "running"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().into_message(), "Voice input is already active for another client");
  EXPECT_EQ(voice_surface::current_voice_surface(), before);
  EXPECT_EQ(active_id(), "running");
}

TEST_F(SessionStartRaceTest, GateReplacedWhilePreparingCancelsAtTheInstall) {
  auto receipt = press();
  auto request = shortcut_request(receipt);
  request.polish = PolishRequest{"casual"};
  auto result = start_parked(std::move(request), [&] {
    EXPECT_TRUE(shortcut::finish_shortcut_gate_if_token(*receipt.gate_token));
    (void)press();  // a new key press holds the gate now
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VoiceInputOperationError::cancelled());
  EXPECT_EQ(active_id(), std::nullopt);
  EXPECT_TRUE(volcano->handshakes().empty());
}

TEST_F(SessionStartTest, TwoStartsOfOneClientGiveOneSession) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    VoiceStartRequest request = client_request();
    request.audio_source = AudioSource::Remote;
    auto first = rt.spawn(start_voice_input_internal(app, manager_slot(app), request));
    auto second = rt.spawn(start_voice_input_internal(app, manager_slot(app), request));
    drive_until([&] { return first.is_finished() && second.is_finished(); });
    auto a = first.blocking_join();
    auto b = second.blocking_join();
    ASSERT_TRUE(a && b);
    // Each joins the one session or lost its surface generation to the other start.
    const auto id = active_id();
    ASSERT_TRUE(id.has_value());
    for (const auto* r : {&*a, &*b}) {
      if (*r) {
        EXPECT_EQ(**r, *id);
      } else {
        EXPECT_EQ(r->error(), VoiceInputOperationError::superseded());
      }
    }
    EXPECT_TRUE(*a || *b);
    EXPECT_EQ(with_slot([](VoiceInputManagerSlot& slot) { return slot.manager->active->surface_generation; }),
              voice_surface::current_voice_surface());
    // A repeated start joins; another client is refused.
    EXPECT_EQ(start(request), VoiceStartResult(*id));
    auto other = start(client_request("c-2"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().into_message(), "Voice input is already active for another client");
    // Ended once its recognition connection is open: an ended session aborts one still opening.
    ASSERT_TRUE(drive_until([&] { return volcano->handshakes().size() > static_cast<std::size_t>(round); }, false));
    end_session();
    ASSERT_TRUE(volcano->wait_for_ended(static_cast<std::size_t>(round) + 1, 20s));
  }
  EXPECT_EQ(volcano->handshakes().size(), 4u) << "one pipeline per session";
}

// A repeated start of the same client and window joins its session even after the
// session's pump has ended. The owner is not left on a session that cannot end: its stop
// answers the closed queue and keeps the session, its cancel removes it.
TEST_F(SessionStartTest, RepeatedStartJoinsASessionWhosePumpEnded) {
  put_session("c-1", "main", "ended");
  commands.reset();  // the pump is gone, its queue closed
  const auto before = voice_surface::current_voice_surface();
  EXPECT_EQ(start(client_request()), VoiceStartResult(std::string("ended")));
  EXPECT_EQ(voice_surface::current_voice_surface(), before) << "the reservation was rolled back";

  auto stop = rt.spawn(stop_voice_input_core_with_metadata(manager_slot(app), app, std::string("c-1"), "main",
                                                           std::nullopt, VoiceStopReason::PttRelease));
  ASSERT_TRUE(drive_until([&] { return stop.is_finished(); }));
  auto stopped = stop.blocking_join();
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_EQ(stopped->error().into_message(), "Failed to stop voice turn: channel closed");
  EXPECT_EQ(active_id(), "ended");

  auto cancel = rt.spawn(cancel_voice_input_core_with_metadata(manager_slot(app), std::string("c-1"), "main",
                                                               std::nullopt));
  ASSERT_TRUE(drive_until([&] { return cancel.is_finished(); }));
  ASSERT_TRUE(cancel.blocking_join());
  EXPECT_EQ(active_id(), std::nullopt);
  EXPECT_TRUE(volcano->handshakes().empty()) << "no second pipeline";
}

// "voice.start" right after "voice.stop" or "voice.interrupt": the session being stopped,
// or whose turn was interrupted, records no more speech, so the start does not join it.
// It waits for the session to end, woken by its end, and starts a new one; a session that stays in its stop
// is answered busy after the bound.
TEST_F(SessionStartTest, StartDoesNotJoinASessionBeingStoppedOrInterrupted) {
  enum class Ending { Committing, Cancelling, Interrupted };
  const std::pair<Ending, const char*> endings[] = {
      {Ending::Committing, "committing"}, {Ending::Cancelling, "cancelling"}, {Ending::Interrupted, "interrupted"}};
  std::size_t ended = 0;
  for (const auto& round : endings) {
    const Ending ending = round.first;
    const char* const name = round.second;
    SCOPED_TRACE(name);
    // Each round's start records from a microphone of its own: the last round's pipeline
    // may still be letting go of its stream.
    new_mic(std::string("Mic ") + name);
    put_session("c-1", "main", "stopping");
    with_slot([&](VoiceInputManagerSlot& slot) {
      ActiveVoiceSession& session = *slot.manager->active;
      switch (ending) {
        case Ending::Committing: session.commit_requested = true; break;
        case Ending::Cancelling: session.cancel_flag->store(true); break;
        case Ending::Interrupted: session.interrupted = true; break;
      }
      return 0;
    });
    auto job = rt.spawn(start_voice_input_internal(app, manager_slot(app), client_request()));
    if (ending != Ending::Interrupted) {
      ASSERT_TRUE(drive_until([&] { return clock->pending() > 0; }, /*advance=*/false)) << "the start waits";
      EXPECT_FALSE(job.is_finished());
      with_slot([](VoiceInputManagerSlot& slot) { return slot.take_active().session_id; });  // the stop ends it
      // Its end wakes the start at once: the clock need not move for it to go on.
      EXPECT_TRUE(drive_until([&] { return job.is_finished() || active_id().has_value(); }, /*advance=*/false))
          << "the start still waits for its poll pause";
    }
    // An interrupted session no stop is ending is ended by the start itself, with no wait.
    commands.reset();
    ASSERT_TRUE(drive_until([&] { return job.is_finished(); }));
    auto started = job.blocking_join();
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error().into_message() : "task failed");
    EXPECT_NE(**started, "stopping");
    EXPECT_EQ(active_id(), **started);
    // Ended once its recognition connection is open: an ended session aborts one still opening.
    ASSERT_TRUE(drive_until([&] { return volcano->handshakes().size() > ended; }, false));
    end_session();
    ASSERT_TRUE(volcano->wait_for_ended(++ended, 20s)) << "the session's pipeline and microphone are gone";
  }

  put_session("c-1", "main", "stuck");
  with_slot([](VoiceInputManagerSlot& slot) { return slot.manager->active->commit_requested = true; });
  auto refused = start(client_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().into_message(), "Voice input is already active for another client");
  EXPECT_EQ(active_id(), "stuck");
}

TEST_F(SessionStartTest, TheRecognitionRequestCarriesTheMemoryProfileFromTheDatabase) {
  auto store = memory_profile::store::MemoryProfileStore::from_app(app);
  ASSERT_TRUE(store) << store.error();
  auto added = store->apply_mutations(
      {"turn-1", memory_profile::types::MemoryProfileSourceKind::local_agent_turn},
      std::vector<memory_profile::types::ValidatedMemoryMutation>{
          memory_profile::types::ValidatedMemoryUpsert{std::nullopt, memory_profile::types::MemoryProfileKind::terminology,
                                                       "Atlas", "atlas", "the main repository", {"AT"}},
          memory_profile::types::ValidatedMemoryUpsert{std::nullopt, memory_profile::types::MemoryProfileKind::boundary,
                                                       "Health", "health", "never mention", {}}});
  ASSERT_TRUE(added) << added.error();

  auto started = start(client_request());
  ASSERT_TRUE(started) << started.error().into_message();
  const auto full_request = [&]() -> std::optional<std::string> {
    for (const auto& frame : volcano->frames()) {
      if (frame.message_type == 1) return frame.payload;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(drive_until([&] { return full_request().has_value(); }));
  const std::string payload = *full_request();
  EXPECT_NE(payload.find(R"(personalization_profile)"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"(terminology | Atlas = the main repository; aliases=AT)"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("never mention"), std::string::npos) << "boundaries are no recognition hint";
  end_session();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
}

TEST_F(SessionStartTest, OnlyTheThreeBytesKwsMeanKeywordActivation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kws", "kws"}, {"ptt", "ptt"}, {"KWS", "ptt"}, {"kws ", "ptt"}, {"", "ptt"}};
  for (const auto& [activation, traced] : cases) {
    SCOPED_TRACE(activation);
    (void)fake_windows->take_emitted();
    VoiceStartRequest request = client_request();
    request.audio_source = AudioSource::Remote;
    request.activation = activation;
    auto id = start(request);
    ASSERT_TRUE(id) << id.error().into_message();
    const auto marks = latency_payloads();
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back()["stage"], "recording_started");
    EXPECT_EQ(marks.back()["detail"]["audioSource"], "Remote");
    for (const auto& m : marks) EXPECT_EQ(m["activation"], traced);
    end_session();
  }
}

struct AdmissionCase {
  const char* name;
  bool manager = true;
  bool session = true;
  std::optional<shortcut::ShortcutGateToken> session_token = 7;
  std::optional<shortcut::ShortcutGateToken> caller_token = 7;
  std::optional<std::string> client_id = std::nullopt;
  AudioSource audio = AudioSource::Local;
  std::string window = "floater";
  bool error = false;
  bool queue_closed = false;
  bool sender = true;
  ShortcutVoiceStartAdmission expect;
};

TEST_F(SessionStartTest, AdmissionTable) {
  using A = ShortcutVoiceStartAdmission;
  const std::vector<AdmissionCase> cases = {
      {.name = "no manager", .manager = false, .session = false, .expect = A::NoActiveSession},
      {.name = "no session", .session = false, .expect = A::NoActiveSession},
      {.name = "another key press", .session_token = 8, .expect = A::VoiceAlreadyRecording},
      {.name = "client session without token", .session_token = std::nullopt, .client_id = "c-1",
       .expect = A::VoiceAlreadyRecording},
      {.name = "caller without token", .caller_token = std::nullopt, .expect = A::VoiceAlreadyRecording},
      {.name = "live session", .expect = A::SameOperationActive},
      {.name = "no sender and no error yet", .sender = false, .expect = A::SameOperationActive},
      {.name = "errored", .error = true, .expect = A::ClearedTerminalSession},
      {.name = "queue closed", .queue_closed = true, .expect = A::ClearedTerminalSession},
      {.name = "errored client session", .client_id = "c-1", .error = true, .expect = A::SameOperationActive},
      {.name = "errored remote session", .audio = AudioSource::Remote, .error = true,
       .expect = A::SameOperationActive},
      {.name = "errored, other window", .window = "main", .error = true, .expect = A::SameOperationActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery::testing::reset_delivery_runtime();
    with_slot([&](VoiceInputManagerSlot& slot) {
      slot.manager.reset();
      if (c.manager) slot.manager.emplace();
      return 0;
    });
    if (c.session) {
      put_session(c.client_id, "floater", "old", c.session_token);
      with_slot([&](VoiceInputManagerSlot& slot) {
        auto& s = *slot.manager->active;
        s.audio_source = c.audio;
        if (c.error) s.error = "boom";
        if (!c.sender) s.command_sender.reset();
        s.receipt.lease_revision = 0;
        return 0;
      });
      if (c.queue_closed) commands.reset();
      // The old session's delivery target lease.
      auto& lease = delivery::delivery_runtime().active_lease;
      lease.lease = delivery::DeliveryTargetLease{};
      lease.revision = 0;
    }
    DeliveryOperationReceipt caller;
    caller.gate_token = c.caller_token;
    auto answer = run(admit_shortcut_voice_start(caller, app, c.window));
    EXPECT_EQ(answer, c.expect) << debug_name(answer);
    if (c.expect == A::ClearedTerminalSession) {
      EXPECT_EQ(active_id(), std::nullopt);
      EXPECT_FALSE(delivery::delivery_runtime().active_lease.lease.has_value()) << "lease taken and released";
      if (!c.queue_closed) {
        EXPECT_EQ(received_commands(), std::vector<std::size_t>{6}) << "Shutdown sent";
      }
    } else if (c.session && c.manager) {
      EXPECT_EQ(active_id(), "old");
      EXPECT_TRUE(delivery::delivery_runtime().active_lease.lease.has_value());
    }
  }
}

struct EndToEndCase {
  const char* name;
  bool shortcut;
  bool keyboard;
};
void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.name; }

class SessionStartEndToEndTest : public SessionStartTest, public ::testing::WithParamInterface<EndToEndCase> {};

// From each host, a client start and a shortcut start: the speech reaches the server with
// the account token, the session's turn comes back final, and ending it leaves nothing.
TEST_P(SessionStartEndToEndTest, ReachesTheServerAndEndsCleanly) {
  const EndToEndCase& c = GetParam();
  if (c.keyboard) prefer_keyboard();
  std::optional<DeliveryOperationReceipt> receipt;
  if (c.shortcut) receipt = press();
  auto id = start(c.shortcut ? shortcut_request(*receipt) : client_request());
  ASSERT_TRUE(id) << id.error().into_message();
  ASSERT_TRUE(session_sender().has_value()) << "attached";
  EXPECT_EQ(with_slot([](VoiceInputManagerSlot& s) { return s.manager->active->session_id; }), *id);

  // Listening first, then the device talks.
  ASSERT_TRUE(drive_until([&] {
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == "voice-input-started") return true;
    }
    return false;
  }));
  if (c.keyboard) {
    keyboard_gate->store(true);
  } else {
    mic->release_capture();
  }
  ASSERT_TRUE(drive_until([&] { return audio_frames() >= 6; }));

  auto sender = session_sender();
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->blocking_send(cmd::Commit{}).has_value());
  sender.reset();
  // The clock stands still from here: the commit waits for the server's final.
  ASSERT_TRUE(drive_until(
      [&] {
        return with_slot([](VoiceInputManagerSlot& s) {
          return s.manager->active && s.manager->active->asr_turn_final == std::optional<std::string>(kFinal);
        });
      },
      false));

  const auto handshakes = volcano->handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(handshakes[0].target, "/proxy/asr/ws?model=volcengine%2Fseed-asr");
  EXPECT_EQ(volcano->violations(), std::vector<std::string>{});
  EXPECT_GT(loudest_sample(), 1000) << "speech, not silence, reached the server";

  const auto stages = latency_stages();
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages[0], "voice_start_requested");
  EXPECT_EQ(stages[1], R"(asr_context_ready {"hotwordCount":0,"hintCount":1})");
  EXPECT_EQ(stages[2], R"(recording_started {"audioSource":"Local"})");
  const auto lines = hub->lines();
  const bool client_heard_started = std::any_of(
      lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("c-1 voice.started ", 0) == 0; });
  EXPECT_EQ(client_heard_started, !c.shortcut);

  end_session();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  if (c.keyboard) {
    EXPECT_TRUE(drive_until([&] { return journal->count("destroy") == 1; })) << "keyboard microphone released";
    EXPECT_EQ(journal->count("start"), 1);
  } else {
    EXPECT_TRUE(drive_until([&] { return !mic->playing(); })) << "system microphone stopped";
  }
  if (receipt) {
    EXPECT_TRUE(shortcut::finish_shortcut_gate_if_token(*receipt->gate_token));
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, SessionStartEndToEndTest,
                         ::testing::Values(EndToEndCase{"ClientSystemMicrophone", false, false},
                                           EndToEndCase{"ShortcutSystemMicrophone", true, false},
                                           EndToEndCase{"ClientKeyboardMicrophone", false, true},
                                           EndToEndCase{"ShortcutKeyboardMicrophone", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace app_lib::voice_input::test
