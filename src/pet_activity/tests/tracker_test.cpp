// The activity tracker's rules and the companion feed's cap, and what each change sends
// to the pages and to the local API's WebSocket clients.
#include "app_lib/pet_activity/tracker.h"
#include "app_lib/service/transport_commands.h"

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/transport/event_bus.h"

namespace app_lib::pet_activity {
namespace {

using kivo_tovik_protocol::PetState;

CompanionMessageItem item(std::string id, CompanionMessageStatus status, bool request = false) {
  CompanionMessageItem i;
  i.id = std::move(id);
  i.provider = "codex";
  i.session_id = "s";
  i.item_id = i.id;
  i.status = status;
  if (request) i.request = CompanionActionRequest{"req-" + i.id, CompanionActionKind::approval, {}, {}, {}};
  return i;
}

std::vector<std::string> ids(const std::vector<CompanionMessageItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(PetActivityTracker, FocusFollowsTheLatestNonIdleReportAndIgnoresRepeats) {
  PetActivityTracker t;
  // A first idle report is taken.
  ASSERT_TRUE(t.record("codex", "A", PetState::kIdle, std::nullopt, 1));
  ASSERT_TRUE(t.record("codex", "A", PetState::kBusy, std::nullopt, 2));
  EXPECT_FALSE(t.record("codex", "B", PetState::kIdle, std::nullopt, 3));  // idle elsewhere never takes focus
  EXPECT_FALSE(t.record("codex", "A", PetState::kBusy, std::nullopt, 4));  // same session, same state
  ASSERT_TRUE(t.record("codex", "B", PetState::kBusy, std::nullopt, 5));
  EXPECT_FALSE(t.record("codex", "A", PetState::kIdle, std::nullopt, 6));
  EXPECT_EQ(t.current()->session_id, "B");
  // Blank provider or session: nothing, and the texts are stored untrimmed.
  EXPECT_FALSE(t.record(" ", "B", PetState::kPending, std::nullopt, 7));
  EXPECT_FALSE(t.record("codex", "\t", PetState::kPending, std::nullopt, 7));
  ASSERT_TRUE(t.record("codex", " B ", PetState::kPending, std::nullopt, 8));
  EXPECT_EQ(t.current()->session_id, " B ");
}

TEST(PetActivityTracker, APreviewIsAlwaysAnnouncedButNeverKept) {
  PetActivityTracker t;
  ASSERT_TRUE(t.record("claude-code", "A", PetState::kBusy, std::nullopt, 1));
  const PetActivityPreview blank{"  \n", "\u3000"};
  EXPECT_FALSE(t.record("claude-code", "A", PetState::kBusy, blank, 2));  // white space only: no preview
  for (int round = 0; round < 2; ++round) {
    auto announced = t.record("claude-code", "A", PetState::kBusy, PetActivityPreview{" fix it ", std::nullopt}, 3);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->user_message, "fix it");
    EXPECT_FALSE(announced->assistant_message);
  }
  EXPECT_FALSE(t.current()->user_message);
  EXPECT_EQ(base::json::encode(*t.current()),
            R"({"provider":"claude-code","sessionId":"A","state":"busy","source":"hook","updatedAtMs":3})");
}

TEST(PetActivityTracker, ReplacementKeepsPlaceAndProtectsPendingRequests) {
  PetActivityTracker t;
  (void)t.record_feed_item(item("a", CompanionMessageStatus::passive));
  (void)t.record_feed_item(item("b", CompanionMessageStatus::pending, true));
  (void)t.record_feed_item(item("c", CompanionMessageStatus::passive));
  auto replaced = item("a", CompanionMessageStatus::resolved);
  replaced.text = "new";
  auto feed = t.record_feed_item(replaced);
  EXPECT_EQ(ids(feed), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(feed[0].text, "new");
  // A pending request is not replaced by the same id without a request...
  feed = t.record_feed_item(item("b", CompanionMessageStatus::passive));
  EXPECT_EQ(feed[1].status, CompanionMessageStatus::pending);
  ASSERT_TRUE(feed[1].request);
  // ...but is by one with a request.
  feed = t.record_feed_item(item("b", CompanionMessageStatus::resolved, true));
  EXPECT_EQ(feed[1].status, CompanionMessageStatus::resolved);
}

TEST(PetActivityTracker, TheCapDropsTheOldestNonPendingItemElseTheOldest) {
  PetActivityTracker t;
  (void)t.record_feed_item(item("p0", CompanionMessageStatus::pending, true));
  (void)t.record_feed_item(item("p1", CompanionMessageStatus::pending, true));
  for (int i = 0; i < 48; ++i) (void)t.record_feed_item(item("x" + std::to_string(i), CompanionMessageStatus::passive));
  auto feed = t.record_feed_item(item("new", CompanionMessageStatus::passive));
  ASSERT_EQ(feed.size(), kCompanionFeedLimit);
  EXPECT_EQ(feed[0].id, "p0");
  EXPECT_EQ(feed[1].id, "p1");
  EXPECT_EQ(feed[2].id, "x1");  // x0 went, wherever it stood
  EXPECT_EQ(feed.back().id, "new");

  PetActivityTracker all_pending;
  for (int i = 0; i < 51; ++i) {
    (void)all_pending.record_feed_item(item("p" + std::to_string(i), CompanionMessageStatus::pending, true));
  }
  EXPECT_EQ(all_pending.items().size(), kCompanionFeedLimit);
  EXPECT_EQ(all_pending.items().front().id, "p1");
}

TEST(PetActivityTracker, ResolveSetsEveryItemOfTheRequestWhateverItsStatus) {
  PetActivityTracker t;
  auto first = item("a", CompanionMessageStatus::pending, true);
  auto second = item("b", CompanionMessageStatus::resolved, true);
  second.request->request_id = first.request->request_id;
  (void)t.record_feed_item(first);
  (void)t.record_feed_item(second);
  EXPECT_EQ(t.resolve("nobody", CompanionMessageStatus::failed), 0u);
  EXPECT_EQ(t.resolve(first.request->request_id, CompanionMessageStatus::failed), 2u);
  for (const auto& i : t.items()) EXPECT_EQ(i.status, CompanionMessageStatus::failed);
}

TEST(CompanionMessageItem, OptionalKeysAreLeftOutAndTheOrderIsFixed) {
  auto i = item("id1", CompanionMessageStatus::pending, true);
  i.timestamp_ms = 7;
  i.text = "Run ls?";
  i.jump_target = companion_jump_target("codex", "s");
  i.request->tool_name = "Bash";
  i.request->response_metadata = base::json::parse(R"({"response":"updatedInput"})").value();
  EXPECT_EQ(base::json::encode(i),
            R"({"id":"id1","provider":"codex","sessionId":"s","itemId":"id1","source":"hook","kind":"hook_status",)"
            R"("timestampMs":7,"status":"pending","text":"Run ls?",)"
            R"("jumpTarget":{"kind":"session_location","provider":"codex","sessionId":"s"},)"
            R"("request":{"requestId":"req-id1","kind":"approval","toolName":"Bash",)"
            R"("responseMetadata":{"response":"updatedInput"}}})");
}

class PetActivityEvents : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    transport::register_transport_module(options);  // the bus and rpc_call
    start(std::move(options));
  }
  // A WebSocket client of the local API's bus; its queued notifications by method.
  void connect_client() {
    receiver_ = transport::event_bus(handle())->ws().register_client({.client_id = "ws-1"});
  }
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    for (;;) {
      auto message = receiver_->try_recv();
      if (!message) break;
      if (auto* event = std::get_if<protocol::JsonRpcEvent>(&message->payload)) out.push_back(event->method);
    }
    return out;
  }
  std::vector<std::string> page_events() {
    std::vector<std::string> out;
    for (const auto& e : windows->take_emitted()) out.push_back(e.event);
    return out;
  }
  std::optional<transport::WsReceiver> receiver_;
};

TEST_F(PetActivityEvents, EachChangeGoesToThePagesAndToTheSocketClients) {
  connect_client();
  (void)windows->take_emitted();  // the start-up services
  record_pet_state_with_preview(handle(), "codex", "A", PetState::kBusy, PetActivityPreview{"hi", std::nullopt});
  record_pet_state_with_preview(handle(), "codex", "A", PetState::kBusy, std::nullopt);  // silent
  record_pet_focus(handle(), "codex", "A", PetState::kBusy);
  record_pet_focus(handle(), "codex", "A", PetState::kBusy);  // every focus call announces
  EXPECT_EQ(page_events(), (std::vector<std::string>{"pet-activity-changed", "pet-activity-changed",
                                                     "pet-activity-changed"}));
  EXPECT_EQ(notified(), (std::vector<std::string>{"pet.activity_changed", "pet.activity_changed",
                                                  "pet.activity_changed"}));

  auto pending = item("a", CompanionMessageStatus::pending, true);
  record_companion_feed_item(handle(), pending);
  record_companion_feed_item(handle(), item("a", CompanionMessageStatus::passive));  // discarded, still announced
  resolve_companion_request(handle(), "unknown", CompanionMessageStatus::resolved);  // silent
  resolve_companion_request(handle(), pending.request->request_id, CompanionMessageStatus::resolved);
  EXPECT_EQ(page_events(), (std::vector<std::string>{"pet-companion-feed-changed", "pet-companion-feed-changed",
                                                     "pet-companion-feed-changed"}));
  EXPECT_EQ(notified(), (std::vector<std::string>{"pet.companion_feed_changed", "pet.companion_feed_changed",
                                                  "pet.companion_feed_changed"}));
  EXPECT_EQ(companion_feed(handle()).items.at(0).status, CompanionMessageStatus::resolved);
  // The context read back never carries the previews.
  record_pet_state_with_preview(handle(), "codex", "B", PetState::kPending, PetActivityPreview{"x", "y"});
  auto context = current_context(handle());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->session_id, "B");
  EXPECT_FALSE(context->user_message);
}

TEST_F(PetActivityEvents, TheFeedIsReadThroughJsonRpc) {
  auto rpc = [&](std::string_view method) {
    return invoke("rpc_call", std::string(R"({"method":")") + std::string(method) + R"(","params":null})");
  };
  auto empty_context = rpc("pet.activity_context");
  ASSERT_TRUE(empty_context) << empty_context.error();
  EXPECT_TRUE(empty_context->is_null());
  record_companion_feed_item(handle(), item("a", CompanionMessageStatus::passive));
  record_pet_state_with_preview(handle(), "codex", "A", PetState::kBusy, PetActivityPreview{"hi", std::nullopt});
  auto feed = rpc("pet.companion_feed");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ((*feed)["items"].size(), 1u);
  auto context = rpc("pet.activity_context");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ((*context)["sessionId"], "A");
  EXPECT_FALSE(context->contains("userMessage"));
  auto sessions = rpc("pet.active_sessions");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(*sessions, base::json::Value::array());  // no hook daemon
}

}  // namespace
}  // namespace app_lib::pet_activity
