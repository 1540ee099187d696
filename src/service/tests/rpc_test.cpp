// The dispatcher through `rpc_call` and directly: unknown methods, parameter failures
// before and after reading, codes, the registration `rpc_call` makes, the policy
// notification and the hook approval answer of a waiting bridge.
#include "app_lib/service/rpc.h"

#include <atomic>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/module.h"
#include "app_lib/voice_session/state.h"
#include "base/runtime/runtime.h"

namespace app_lib::service::rpc {
namespace {

class RpcTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    options.modules.emplace_back([this](const AppHandle& h) {
      (void)h.manage(std::make_shared<transport::EventBus>([this] { return now.load(); }));
    });
    transport::register_transport_module(options);
    voice_input::register_voice_session_module(options);
    start(std::move(options));
  }

  ipc::CommandReply call(std::string_view method, std::string_view params, std::string_view label = "main") {
    return invoke("rpc_call", R"({"method": ")" + std::string(method) + R"(", "params": )" + std::string(params) + "}",
                  label);
  }
  RpcResult dispatch(std::string method, std::string_view params, std::string client = "c-1") {
    auto parsed = base::json::parse(params);
    EXPECT_TRUE(parsed);
    RpcState state{handle(), transport::event_bus(handle())};
    protocol::JsonRpcRequest request{.method = std::move(method), .params = *parsed};
    auto job = app->runtime().spawn(dispatch_jsonrpc(state, ClientContext{.client_id = std::move(client)}, request));
    auto done = job.blocking_join();
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(protocol::RpcError::internal("task failed"));
  }
  // The voice engine as initialised: an empty manager in the slot.
  void with_manager() {
    auto& slot = voice_input::manager_slot(handle());
    auto guard = slot.mutex.blocking_lock();
    slot.manager.emplace();
  }

  std::atomic<std::uint64_t> now{1000};
};

TEST_F(RpcTest, FailuresAndTheirCodes) {
  with_manager();
  struct Case {
    const char* method;
    const char* params;
    std::int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"voice.Init", "{}", protocol::kMethodNotFound, "Unknown method: voice.Init"},
      {"voice.start", R"({"source_window": "main", "activation": "hold"})", protocol::kInternalError,
       "Unsupported voice activation: hold"},
      {"voice.start", R"({"activation": "kws"})", protocol::kInternalError, "missing field `source_window`"},
      {"voice.start", R"({"source_window": "main", "channels": 2})", protocol::kInternalError,
       "unsupported channels: 2"},
      {"voice.start", R"(["main"])", protocol::kInternalError,
       "invalid type: sequence, expected struct VoiceStartParams"},
      {"voice.stop", R"({"source_window": "main", "expected_surface_generation": "0"})", protocol::kInternalError,
       "Invalid Voice surface generation"},
      {"voice.stop", R"({"source_window": "main", "expectedSurfaceGeneration": "abc"})", protocol::kInternalError,
       "Invalid Voice surface generation"},
      {"voice.stop", R"({"source_window": "main", "reason": "cancel"})", protocol::kInternalError, "Not recording"},
      {"voice.stop", R"({"source_window": "main"})", protocol::kInternalError, "Not recording"},
      {"voice.interrupt", R"({"session_id": 5, "sessionId": "s1"})", protocol::kInvalidParams,
       "voice.interrupt requires session_id"},
      {"voice.interrupt", R"(["s1"])", protocol::kInvalidParams, "voice.interrupt requires session_id"},
      {"voice.interrupt", R"({"sessionId": "s1"})", protocol::kInternalError, "Unknown voice session: s1"},
      {"voice.interaction.update", R"(["s1"])", protocol::kInternalError,
       "invalid type: sequence, expected struct VoiceUpdateInteractionParams"},
      {"voice.interaction.update", R"({"sessionId": "s1"})", protocol::kInternalError, "No active voice session"},
      {"llm.polish", R"({"text": "hello"})", protocol::kInternalError, "missing field `template_id`"},
      {"hook.resolve_approval", R"({"sessionId": "s", "requestId": "r"})", protocol::kInternalError,
       "Missing provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto direct = dispatch(c.method, c.params);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code, c.code);
    EXPECT_EQ(direct.error().message, c.message);
    // The page gets the message alone.
    auto paged = call(c.method, c.params);
    ASSERT_FALSE(paged);
    EXPECT_EQ(paged.error(), c.message);
  }
}

TEST_F(RpcTest, InitAnswersAtOnceOnceTheEngineIsThere) {
  with_manager();
  auto first = call("voice.init", "null");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(base::json::write(*first), R"({"ok":true})");
}

TEST_F(RpcTest, PolicyForTovikTellsTheCallerKeywordSpottingIsOff) {
  with_manager();
  auto bus = transport::event_bus(handle());
  auto receiver = bus->ws().register_client(transport::WsClientInfo{.client_id = "c-1"});

  auto main = dispatch("voice.policy.configure", R"({"policy": {"halfDuplex": {"kwsEnabled": true}}, "source_window": "main"})");
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(base::json::write(*main), R"({"ok":true})");
  EXPECT_FALSE(receiver.try_recv());

  auto tovik = dispatch("voice.policy.configure", R"({"policy": {}, "sourceWindow": "tovik"})");
  ASSERT_TRUE(tovik) << tovik.error().message;
  auto sent = receiver.try_recv();
  ASSERT_TRUE(sent);
  const auto& event = std::get<protocol::JsonRpcEvent>(sent->payload);
  EXPECT_EQ(event.method, "voice.activation_state_changed");
  EXPECT_EQ(event.params["source_window"], "tovik");
  EXPECT_EQ(event.params["state"], "kws_disabled");
}

TEST_F(RpcTest, FirstCallRegistersTheWindowAndLaterCallsReuseIt) {
  auto bus = transport::event_bus(handle());
  EXPECT_FALSE(bus->ipc_client_for_window("main"));
  (void)call("voice.Init", R"({"source_window": "main"})");
  auto first = bus->ipc_client_for_window("main");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source_window, "main");
  EXPECT_EQ(first->last_seen_ms, 1000u);

  now = 4000;
  (void)call("voice.Init", R"({"source_window": "companion"})");
  auto later = bus->ipc_client_for_window("main");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->client_id, first->client_id);
  EXPECT_EQ(later->source_window, "main");  // the registration keeps its own source window
  EXPECT_EQ(later->last_seen_ms, 4000u);
  EXPECT_EQ(later->connected_at_ms, 1000u);

  // A source_window that is no string falls back to the label; sourceWindow is not read then.
  (void)call("voice.Init", R"({"source_window": 3, "sourceWindow": "x"})", "fresh");
  auto fresh = bus->ipc_client_for_window("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->source_window, "fresh");
  (void)call("voice.Init", R"({"sourceWindow": "x"})", "other");
  EXPECT_EQ(bus->ipc_client_for_window("other")->source_window, "x");

  // Both arguments are required.
  auto missing = invoke("rpc_call", R"({"method": "voice.init"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `params`");
}

}  // namespace
}  // namespace app_lib::service::rpc
