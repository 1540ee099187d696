// The daemon's session map over time: sessions that ended, went idle or fell silent
// leave after their bound, and the map never holds more than its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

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
    auto [every, received] = base::rt::unbounded_channel<hooks::types::SessionEvent>();
    store_->keep_every_event(std::move(every));
    events_.emplace(std::move(received));
  }
  // The sessions of the Ended events announced since the last call.
  std::vector<std::string> ended() {
    std::vector<std::string> out;
    while (auto event = events_->try_recv()) {
      if (const auto* end = std::get_if<hooks::types::Ended>(&*event)) out.push_back(end->session_id);
    }
    return out;
  }
  void send(const std::string& session, HookEventType type) {
    (void)runtime_->block_on(store_->process(envelope(session, type)));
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
  clock_->advance(hooks::session::kEndedSessionLinger);
  send("other", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:idle", "claude:other"}));
  clock_->advance(hooks::session::kIdleSessionLinger);
  send("busy", HookEventType::kNotification);  // still heard from: stays
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy"}));
  clock_->advance(hooks::session::kQuietSessionLinger);
  send("new", HookEventType::kSessionStart);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:new"}));
  // A session that left and sends again comes back.
  send("busy", HookEventType::kUserPromptSubmit);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:busy", "claude:new"}));
}

// An agent left idle past the bound is let go of; its SessionEnd, hours later, still
// ends it (once). A session never seen, or one that came back and ended, ends as usual.
TEST_F(SessionMapBounds, ASessionLetGoOfWhileIdleStillEndsOnItsSessionEnd) {
  send("idle", HookEventType::kSessionStart);
  send("back", HookEventType::kSessionStart);
  clock_->advance(hooks::session::kIdleSessionLinger);
  send("other", HookEventType::kSessionStart);
  ASSERT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  (void)ended();
  send("idle", HookEventType::kSessionEnd);
  EXPECT_EQ(ended(), (std::vector<std::string>{"claude:idle"}));
  send("idle", HookEventType::kSessionEnd);
  send("never-seen", HookEventType::kSessionEnd);
  EXPECT_TRUE(ended().empty());
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:other"}));
  // Back before its end: an ordinary session again.
  send("back", HookEventType::kUserPromptSubmit);
  send("back", HookEventType::kSessionEnd);
  EXPECT_EQ(ended(), (std::vector<std::string>{"claude:back"}));
}

TEST_F(SessionMapBounds, TheMapKeepsItsCapTheOldestLeavingFirst) {
  for (std::size_t i = 0; i < hooks::session::kMaxSessions + 10; ++i) {
    send("s" + std::to_string(i), HookEventType::kUserPromptSubmit);
    clock_->advance(std::chrono::milliseconds(1));
  }
  send("last", HookEventType::kUserPromptSubmit);
  const auto now = ids();
  EXPECT_LE(now.size(), hooks::session::kMaxSessions + 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s0"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:last"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "claude:s" + std::to_string(hooks::session::kMaxSessions + 9)), 1);
}

}  // namespace
