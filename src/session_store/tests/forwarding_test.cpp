// The pet forwarder fed by the daemon's own session store: what it remembers per
// session goes with the session's end, its SessionEnd or the daemon letting it go.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app_lib/session_store/forwarding.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/session_store.h"

namespace app_lib::session_store {
namespace {

namespace hooks = kivo_tovik_core::hooks;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookEventType;

class ForwarderLifetime : public ::testing::Test {
 protected:
  ForwarderLifetime() {
    base::rt::RuntimeOptions options;
    options.worker_threads = 1;
    options.clock = clock_;
    runtime_ = std::make_unique<base::rt::Runtime>(options);
    auto [sender, unused] = base::rt::broadcast<hooks::types::SessionEvent>(16);
    daemon_ = std::make_unique<hooks::session::SessionStore>(
        std::move(sender), std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>(), std::nullopt, *clock_);
    auto [every, events] = base::rt::unbounded_channel<hooks::types::SessionEvent>();
    daemon_->keep_every_event(std::move(every));
    events_.emplace(std::move(events));
  }
  // One hook through the daemon, its events through the forwarder.
  void hook(const std::string& session, HookEventType type, base::json::Value context = base::json::Value::object()) {
    BridgeEnvelope e;
    e.provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
    e.event_type = type;
    e.session_id = session;
    e.context = std::move(context);
    (void)runtime_->block_on(daemon_->process(e));
    while (auto event = events_->try_recv()) (void)forwarder_.project(*event);
  }

  std::shared_ptr<base::rt::ManualClock> clock_ = std::make_shared<base::rt::ManualClock>();
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::unique_ptr<hooks::session::SessionStore> daemon_;
  std::optional<base::rt::Receiver<hooks::types::SessionEvent>> events_;
  HookPetStateForwarder forwarder_;
};

TEST_F(ForwarderLifetime, SessionsLeaveWithTheirEndOrTheDaemonsPruning) {
  base::json::Value stop = base::json::Value::object();
  stop["last_assistant_message"] = "done";
  hook("a", HookEventType::kSessionStart);
  hook("a", HookEventType::kUserPromptSubmit);
  hook("a", HookEventType::kStop, stop);  // remembered as stopped, too
  hook("b", HookEventType::kSessionStart);
  EXPECT_EQ(forwarder_.tracked_sessions(), 3u);
  // Both fall silent without a SessionEnd (their terminals closed) until the daemon
  // lets them go.
  clock_->advance(hooks::session::kIdleSessionLinger);
  hook("c", HookEventType::kSessionStart);
  EXPECT_EQ(forwarder_.tracked_sessions(), 1u);
  hook("c", HookEventType::kSessionEnd);
  EXPECT_EQ(forwarder_.tracked_sessions(), 0u);
}

}  // namespace
}  // namespace app_lib::session_store
