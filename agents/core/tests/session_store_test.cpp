// The daemon's session map over time: sessions that ended, went idle or fell silent
// leave after their bound, and the map never holds more than its cap; one that leaves
// without its SessionEnd is announced ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/session_store.h"

namespace {

namespace hooks = kivo_tovik_core::hooks;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::SessionPhase;

BridgeEnvelope envelope(const std::string& session, HookEventType type) {
  BridgeEnvelope e;
  e.provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
  e.event_type = type;
  e.session_id = session;
  return e;
}

class SessionMapBounds : public ::testing::Test {
 protected:
  SessionMapBounds() {
    base::rt::RuntimeOptions options;
    options.worker_threads = 1;
    options.clock = clock_;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    auto [sender, receiver] = base::rt::broadcast<hooks::types::SessionEvent>(16);
    store_ = std::make_unique<hooks::session::SessionStore>(
        std::move(sender), std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>(), std::nullopt, *clock_);
    auto [every, events] = base::rt::unbounded_channel<hooks::types::SessionEvent>();
    store_->keep_every_event(std::move(every));
    events_.emplace(std::move(events));
  }
  void send(const std::string& session, HookEventType type) {
    (void)runtime_->block_on(store_->process(envelope(session, type)));
  }
  // The events announced since the last call, one line each ("Ended claude:x", "Pet ...").
  std::vector<std::string> announced() {
    namespace types = hooks::types;
    std::vector<std::string> out;
    while (auto event = events_->try_recv()) {
      if (const auto* ended = std::get_if<types::Ended>(&*event)) out.push_back("Ended " + ended->session_id);
      if (const auto* pet = std::get_if<types::PetStateChanged>(&*event)) {
        out.push_back("Pet " + pet->session_id + " " + std::to_string(static_cast<int>(pet->state)));
      }
    }
    return out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : runtime_->block_on(store_->sessions())) out.push_back(s.session_id);
    return out;
  }

  std::shared_ptr<base::rt::ManualClock> clock_ = std::make_shared<base::rt::ManualClock>();
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::unique_ptr<hooks::session::SessionStore> store_;
  std::optional<base::rt::Receiver<hooks::types::SessionEvent>> events_;
};

TEST_F(SessionMapBounds, EndedIdleAndSilentSessionsLeaveAfterTheirBound) {
  send("ended", HookEventType::kSessionStart);
  send("ended", HookEventType::kSessionEnd);
  send("idle", HookEventType::kSessionStart);
  send("busy", HookEventType::kUserPromptSubmit);  // a terminal closed mid-turn: never ends
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:ended", "claude:idle"}));
  (void)announced();
  using Lines = std::vector<std::string>;
  clock_->advance(hooks::session::kEndedSessionLinger);
  send("other", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:idle", "claude:other"}));
  // The ended one had its Ended with its SessionEnd: nothing more.
  EXPECT_EQ(announced(), Lines{"Pet claude:other 0"});
  clock_->advance(hooks::session::kIdleSessionLinger);
  (void)announced();
  send("busy", HookEventType::kNotification);  // still heard from: stays
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy"}));
  // The idle ones leave ended, before the event that let them go is applied.
  EXPECT_EQ(announced(), (Lines{"Pet claude:idle 0", "Ended claude:idle", "Pet claude:other 0", "Ended claude:other"}));
  clock_->advance(hooks::session::kQuietSessionLinger);
  send("new", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:new"}));
  EXPECT_EQ(announced(), (Lines{"Pet claude:busy 0", "Ended claude:busy", "Pet claude:new 0"}));
  // A session that left and sends again comes back.
  send("busy", HookEventType::kUserPromptSubmit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:new"}));
}

// An agent left idle past the bound is let go of; its SessionEnd, hours later, still
// ends it (once). A session never seen, or one that came back and ended, ends as usual.
TEST_F(SessionMapBounds, ASessionLetGoOfWhileIdleEndsAsItLeavesAndOnlyThen) {
  send("idle", HookEventType::kSessionStart);
  send("back", HookEventType::kSessionStart);
  clock_->advance(hooks::session::kIdleSessionLinger);
  (void)announced();
  send("other", HookEventType::kSessionStart);
  ASSERT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  // Its pet and rows end with the eviction, not at a SessionEnd that may never come.
  const auto left = announced();
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:idle"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:back"), 1);
  // A SessionEnd after that ends nothing twice.
  send("idle", HookEventType::kSessionEnd);
  send("never-seen", HookEventType::kSessionEnd);
  const auto after = announced();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Ended claude:idle"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "Ended claude:never-seen"), 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  // Back after its eviction: an ordinary session again, ended by its own SessionEnd.
  send("back", HookEventType::kUserPromptSubmit);
  send("back", HookEventType::kSessionEnd);
  const auto back = announced();
  EXPECT_EQ(std::count(back.begin(), back.end(), "Ended claude:back"), 1);
}

TEST_F(SessionMapBounds, TheMapKeepsItsCapTheOldestLeavingFirst) {
  for (std::size_t i = 0; i < hooks::session::kMaxSessions + 10; ++i) {
    send("s" + std::to_string(i), HookEventType::kUserPromptSubmit);
    clock_->advance(std::chrono::milliseconds(1));
  }
  send("last", HookEventType::kUserPromptSubmit);
  // The oldest ones left without a SessionEnd: each is announced ended.
  const auto left = announced();
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:s0"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Ended claude:last"), 0);
  const auto now = ids();
  EXPECT_LE(now.size(), hooks::session::kMaxSessions + 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s0"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:last"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s" + std::to_string(hooks::session::kMaxSessions + 9)), 1);
}

}  // namespace
