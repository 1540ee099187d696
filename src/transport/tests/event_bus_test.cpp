// The event bus through its IPC commands and its client registry: registrations replace
// each other per window, touch and unregister answer for live ids only, and an outbound
// channel gets what is sent to its client and what is broadcast.
#include "app_lib/service/transport_commands.h"
#include "app_lib/transport/event_bus.h"

#include <atomic>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/voice_session/neighbours.h"

namespace app_lib::transport {
namespace {

class EventBusCommandsTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    options.modules.emplace_back([this](const AppHandle& h) {
      (void)h.manage(std::make_shared<EventBus>([this] { return now.load(); }));
    });
    register_transport_module(options);
    start(std::move(options));
  }
  base::json::Value ok(std::string_view name, std::string_view args, std::string_view label) {
    auto reply = invoke(name, args, label);
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
    return reply.value_or(base::json::Value());
  }
  std::atomic<std::uint64_t> now{1000};
};

TEST_F(EventBusCommandsTest, RegisteringAWindowAgainReplacesItsClient) {
  auto first = ok("register_ipc_client", "{}", "main");
  now = 2000;
  auto second = ok("register_ipc_client", R"({"sourceWindow": "companion"})", "main");
  EXPECT_NE(first["clientId"], second["clientId"]);
  EXPECT_EQ(base::json::write(second),
            R"({"clientId":)" + base::json::write(second["clientId"]) +
                R"(,"windowLabel":"main","sourceWindow":"companion","connectedAtMs":2000,"lastSeenMs":2000})");

  const std::string old_id = base::json::write(first["clientId"]);
  EXPECT_EQ(ok("touch_ipc_client", R"({"clientId": )" + old_id + "}", "main"), false);
  EXPECT_EQ(ok("unregister_ipc_client", R"({"clientId": )" + old_id + "}", "main"), false);
  auto& bus = app->handle().state<EventBus>();
  auto found = bus.ipc_client_for_window("main");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->client_id, second["clientId"].get<std::string>());
}

TEST_F(EventBusCommandsTest, SourceWindowDefaultsToTheCallingWindow) {
  auto own = ok("register_ipc_client", "{}", "companion");
  EXPECT_EQ(own["sourceWindow"], "companion");
  auto named = ok("register_ipc_client", R"({"sourceWindow": "main"})", "companion");
  EXPECT_EQ(named["sourceWindow"], "main");
  EXPECT_EQ(named["windowLabel"], "companion");
}

TEST_F(EventBusCommandsTest, TouchMovesLastSeenOnlyAndUnregisterAnswersOnce) {
  auto client = ok("register_ipc_client", "{}", "main");
  const std::string id = base::json::write(client["clientId"]);
  EXPECT_EQ(ok("touch_ipc_client", R"({"clientId": "nobody"})", "main"), false);
  now = 5000;
  EXPECT_EQ(ok("touch_ipc_client", R"({"clientId": )" + id + "}", "main"), true);
  auto& bus = app->handle().state<EventBus>();
  auto record = bus.ipc().client(client["clientId"].get<std::string>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->last_seen_ms, 5000u);
  EXPECT_EQ(record->connected_at_ms, 1000u);

  EXPECT_EQ(ok("unregister_ipc_client", R"({"clientId": )" + id + "}", "main"), true);
  EXPECT_EQ(ok("unregister_ipc_client", R"({"clientId": )" + id + "}", "main"), false);
  EXPECT_FALSE(bus.ipc_client_for_window("main"));
  EXPECT_FALSE(invoke("touch_ipc_client", "{}", "main"));  // clientId is required
}

TEST(WsHub, ChannelsGetAddressedAndBroadcastMessagesInOrder) {
  EventBus bus;
  EXPECT_TRUE(bus.ws_clients().empty());
  EXPECT_FALSE(bus.ws().send_to_client("nobody", WsOutboundMessage::text("x")));
  auto a = bus.ws().register_client(WsClientInfo{.client_id = "b", .connected_at_ms = 5});
  auto b = bus.ws().register_client(WsClientInfo{.client_id = "a", .connected_at_ms = 5});
  auto c = bus.ws().register_client(WsClientInfo{.client_id = "c", .connected_at_ms = 1});
  std::vector<std::string> order;
  for (const auto& info : bus.ws_clients()) order.push_back(info.client_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));

  // The voice session's door: addressed to one client, broadcast to all.
  auto voice = voice_client_hub_for(bus);
  EXPECT_TRUE(voice->send_to_client("b", JsonRpcEvent::make("voice.level", 1)));
  voice->broadcast(JsonRpcEvent::make("voice.engine_status", 2));
  auto method = [](WsReceiver& r) {
    auto m = r.try_recv();
    if (!m) return std::string("-");
    return std::get<JsonRpcEvent>(m->payload).method;
  };
  EXPECT_EQ(method(a), "voice.level");
  EXPECT_EQ(method(a), "voice.engine_status");
  EXPECT_EQ(method(a), "-");
  EXPECT_EQ(method(b), "voice.engine_status");
  EXPECT_EQ(method(b), "-");

  // A channel whose receiver is gone answers false; its entry stays until unregistered.
  { auto dropped = std::move(c); }
  EXPECT_FALSE(bus.ws().send_to_client("c", WsOutboundMessage::text("x")));
  bus.ws().broadcast(WsOutboundMessage::text("still fine"));
  EXPECT_EQ(bus.ws_clients().size(), 3u);
  EXPECT_TRUE(bus.ws().unregister_client("c"));
  EXPECT_FALSE(bus.ws().unregister_client("c"));
}

// A client that falls behind: messages of a superseding kind make room by losing their
// oldest, the rest queue in order; a message that must not be lost and finds no room
// overflows the queue, which then ends for its reader and takes nothing more.
TEST(WsHub, AClientThatFallsBehindLosesOnlyOldSupersededMessagesUntilAnAnswerFindsNoRoom) {
  EventBus bus;
  auto r = bus.ws().register_client(WsClientInfo{.client_id = "slow"}, OutboxLimits{.messages = 4, .per_kind = 2});
  auto level = [](int i) { return WsOutboundMessage::event(JsonRpcEvent::make("voice.level", i)); };
  auto config = [](int i) { return WsOutboundMessage::event(JsonRpcEvent::make("pet.config_changed", i)); };
  auto send = [&](WsOutboundMessage m) { return bus.ws().send_to_client("slow", std::move(m)); };
  auto drain = [&] {
    std::vector<std::string> out;
    while (auto m = r.try_recv()) {
      if (const auto* e = std::get_if<JsonRpcEvent>(&m->payload)) {
        out.push_back(e->method.substr(0, 1) + e->params.dump());
      } else {
        out.push_back(std::get<std::string>(m->payload));
      }
    }
    return out;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(send(level(i)));
  EXPECT_TRUE(send(WsOutboundMessage::text("a")));
  for (int i = 1; i <= 3; ++i) bus.ws().broadcast(config(i));
  EXPECT_TRUE(send(WsOutboundMessage::text("b")));
  EXPECT_EQ(drain(), (std::vector<std::string>{"a", "p2", "p3", "b"}));
  EXPECT_FALSE(r.overflowed());

  for (const char* t : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(send(WsOutboundMessage::text(t)));
  EXPECT_TRUE(send(level(9)));  // no room, and nothing older of it to lose: the newest waits for the next
  EXPECT_FALSE(send(WsOutboundMessage::text("t5")));
  EXPECT_TRUE(r.overflowed());
  auto ended = r.try_recv();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), base::rt::TryRecvError::kClosed);
  EXPECT_FALSE(send(level(10)));
  EXPECT_EQ(bus.ws_clients().size(), 1u);  // the reader's connection unregisters it
}

}  // namespace
}  // namespace app_lib::transport
