// Delivery into a new agent desktop conversation: navigation checks, the attempt
// registry, composer probes and the full route with a scripted composer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/agent_conversation.h"
#include "app_lib/delivery/provider_composer.h"
#include "app_lib/delivery/target_delivery.h"
#include "delivery_fixture.h"
#include "platform/url_opener.h"

namespace app_lib::delivery::test {
namespace {

const std::string kPrompt = "fix the flaky test & push";

// A Codex composer that shows the prompt from 300 ms after the deep link was opened.
class AgentDelivery : public DeliveryTest {
 protected:
  AgentDelivery() {
    focus->set_own_process_id(7);
    focus->set_frontmost(codex_);
    urls->on_open([this](const std::string&) {
      std::lock_guard lock(mu_);
      opened_at_ = clock->now();
    });
    focus->set_focus_script([this]() -> platform::FocusResult<platform::TextInputFocusSnapshot> {
      std::optional<std::chrono::steady_clock::time_point> opened;
      {
        std::lock_guard lock(mu_);
        opened = opened_at_;
      }
      const auto since = opened ? clock->now() - *opened : std::chrono::steady_clock::duration::zero();
      if (on_probe) on_probe(std::chrono::duration_cast<std::chrono::milliseconds>(since));
      if (!opened || since < 300ms) return std::unexpected(platform::FocusError{false, "AXError -25212"});
      if (final_probe_after && since >= *final_probe_after) return final_probe;
      return focused_input(codex_, true, kPrompt);
    });
  }
  base::Result<TargetDeliveryResult> deliver(LayerRevision expected = {}) {
    return drive(type_text_to_target(
        app, {.text = kPrompt, .source_window = "floater", .expected_voice_result_layer = expected,
              .delivery_profile = {}, .agent_conversation = AgentConversationDelivery{"codex"},
              .session_lease = SessionDeliveryLease{"ignored"}, .focused_app = FocusedAppProfileContext{"x", {}, 1u, {}},
              .allow_frontmost = false, .press_enter = false}));
  }
  std::size_t returns_posted() const {
    std::size_t n = 0;
    for (const auto& p : keys->posted()) n += p.event.code == 36 ? 1 : 0;
    return n;
  }

  const platform::FocusedApp codex_ = mac_app("com.openai.codex", 88, "Codex");
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
  std::function<void(std::chrono::milliseconds)> on_probe;
  std::optional<std::chrono::milliseconds> final_probe_after;
  platform::TextInputFocusSnapshot final_probe;
};

TEST_F(AgentDelivery, OpensTheDeepLinkWaitsForTheComposerAndSendsEnter) {
  auto result = deliver();
  ASSERT_TRUE(result) << result.error();
  const auto& agent = std::get<TargetAgentOutcome>(*result);
  EXPECT_EQ(agent.kind, TargetAgentOutcome::Kind::Delivered) << agent.message;
  EXPECT_EQ(agent.attempt_generation, 1u);
  EXPECT_EQ(agent.layer_revision, layer->revision());
  ASSERT_EQ(urls->opened().size(), 1u);
  EXPECT_EQ(urls->opened()[0], "codex://threads/new?prompt=fix%20the%20flaky%20test%20%26%20push");
  // Ready after 250 ms of ready probes from 300 ms, then the 120 ms release settle.
  ASSERT_EQ(returns_posted(), 2u);
  EXPECT_EQ(ms(keys->posted()[0].at), 720ms);
  EXPECT_EQ(keys->posted()[0].thread, main_loop.id());
  EXPECT_TRUE(clipboard->changes().empty());
  // The attempt waits, committed, for its finalisation.
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  ASSERT_TRUE(registry.active);
  EXPECT_EQ(registry.active->phase, AgentAttemptPhase::Committed);
}

TEST_F(AgentDelivery, EndingsOtherThanDelivery) {
  using K = TargetAgentOutcome::Kind;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<K> kind;  // none: stale
    std::string message;
  };
  const std::vector<Case> cases{
      {"composer never ready", [&] { final_probe_after = 0ms; final_probe = focused_input(codex_, false, kPrompt); },
       K::ManualSendRequired, "provider composer readiness timed out"},
      {"focus lost before Enter",
       [&] { final_probe_after = 700ms; final_probe = focused_input(codex_, false, kPrompt); }, K::ManualSendRequired,
       "final composer verification or Enter dispatch failed: expected provider composer no longer has editable focus"},
      {"text changed before Enter",
       [&] { final_probe_after = 700ms; final_probe = focused_input(codex_, true, kPrompt + "\n"); },
       K::ManualSendRequired,
       "final composer verification or Enter dispatch failed: focused provider composer does not contain the expected "
       "text"},
      {"opener refused", [&] { urls->fail_with("open url: handler missing"); }, K::Failed,
       "Agent Desktop conversation delivery failed before prefill: platform URL opener failed: open url: handler "
       "missing"},
      {"cancelled while waiting", [&] {
         on_probe = [](std::chrono::milliseconds since) {
           if (since >= 200ms) cancel_active_agent_conversation_delivery();
         };
       }, std::nullopt, ""},
      {"layer taken by a new action", [&] {
         on_probe = [this, taken = std::make_shared<bool>(false)](std::chrono::milliseconds since) {
           if (since >= 400ms && !*taken) {
             *taken = true;
             (void)layer->register_layer();
           }
         };
       }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testing::reset_agent_delivery_registry();
    urls->fail_with(std::nullopt);
    on_probe = nullptr;
    final_probe_after.reset();
    c.arrange();
    const auto posted_before = keys->posted().size();
    auto result = deliver();
    ASSERT_TRUE(result) << c.name;
    if (!c.kind) {
      EXPECT_TRUE(std::holds_alternative<TargetStale>(*result)) << c.name;
      EXPECT_FALSE(agent_conversation_delivery_is_active()) << c.name;
    } else {
      const auto* agent = std::get_if<TargetAgentOutcome>(&*result);
      ASSERT_NE(agent, nullptr) << c.name;
      EXPECT_EQ(agent->kind, *c.kind) << c.name;
      EXPECT_EQ(agent->message, c.message) << c.name;
    }
    EXPECT_EQ(keys->posted().size(), posted_before) << c.name;
  }
}

// This machine's opener over a scripted desktop: xdg-mime names the link's handler (or
// none) and xdg-open exits with its code. Without the provider's desktop app no handler
// exists: the delivery fails at once, before the composer holds the text, rather than
// waiting for a composer that never comes; a handler that fails is a failure too.
TEST_F(AgentDelivery, OnLinuxTheOpenersAnswerDecidesAtOnce) {
  services->focus = platform::system_desktop_focus();
  services->urls = platform::system_url_opener();
  char templ[] = "/tmp/murmex-agent-open-XXXXXX";
  const std::filesystem::path bin = ::mkdtemp(templ);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  const auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    ::chmod((bin / name).c_str(), 0755);
  };
  struct Case {
    const char* handler;
    int exit_code;
    const char* cause;
  } cases[] = {
      {"", 0, "open url: no application handles codex: links on this desktop"},
      {"codex.desktop", 3, "open url: xdg-open failed (exit code 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    testing::reset_agent_delivery_registry();
    script("xdg-mime", std::string("printf '%s' '") + c.handler + "'\n");
    script("xdg-open", "exit " + std::to_string(c.exit_code) + "\n");
    auto result = deliver();
    ASSERT_TRUE(result) << result.error();
    const auto* agent = std::get_if<TargetAgentOutcome>(&*result);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->kind, TargetAgentOutcome::Kind::Failed);
    EXPECT_EQ(agent->message,
              std::string("Agent Desktop conversation delivery failed before prefill: platform URL opener failed: ") +
                  c.cause);
    EXPECT_EQ(ms(clock->now()), 0ms);  // no composer wait at all
    EXPECT_TRUE(keys->posted().empty());
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(bin);
}

TEST_F(AgentDelivery, TheProviderAppFrontmostWait) {
  auto wanted = *ExpectedProviderApp::for_client("codex_desktop");
  // Frontmost from the start: ready once the match is 250 ms old (the fourth probe).
  auto ready = drive(wait_for_provider_app_frontmost(app, wanted, [] { return true; }));
  ASSERT_TRUE(std::holds_alternative<ProviderAppReady>(ready));
  EXPECT_EQ(std::get<ProviderAppReady>(ready).app.platform_identity, "com.openai.codex");
  EXPECT_EQ(ms(clock->now()), 300ms);

  focus->set_frontmost_external(mac_app("com.other", 3));
  const auto before = clock->now();
  auto timed_out = drive(wait_for_provider_app_frontmost(app, wanted, [] { return true; }));
  EXPECT_TRUE(std::holds_alternative<ProviderAppTimedOut>(timed_out));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - before), 1500ms);

  auto unwanted = drive(wait_for_provider_app_frontmost(app, wanted, [] { return false; }));
  EXPECT_TRUE(std::holds_alternative<ProviderAppNotWanted>(unwanted));
}

TEST(AgentNavigation, ResolveChecksProviderAndText) {
  auto claude = resolve_navigation("claude", "a+b & c=d\n\xE6\x97\xA5");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->expected_app.client_id, "claude_desktop_code");
  EXPECT_TRUE(claude->navigation.deep_link.starts_with("claude://claude.ai/new?q=")) << claude->navigation.deep_link;
  EXPECT_EQ(claude->text, "a+b & c=d\n\xE6\x97\xA5");
  auto codex = resolve_navigation("codex", "x");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->expected_app.bundle_ids, std::vector<std::string>{"com.openai.codex"});

  EXPECT_EQ(resolve_navigation("codex", "  \n").error(), "conversation text cannot be empty");
  EXPECT_EQ(resolve_navigation("opencode", "x").error(), "provider does not support a Desktop conversation");

  EXPECT_EQ(AgentConversationDelivery::create("  claude ")->provider, "claude-code");
  EXPECT_EQ(AgentConversationDelivery::create("claude-code")->provider, "claude-code");
  EXPECT_EQ(AgentConversationDelivery::create("codex")->provider, "codex");
  EXPECT_EQ(AgentConversationDelivery::create("Claude").error(), "Unsupported Agent Desktop conversation provider: Claude");
}

TEST(AgentComposer, ExpectedAppsMatchByPlatform) {
  EXPECT_FALSE(ExpectedProviderApp::for_client("Codex_desktop"));
  EXPECT_FALSE(ExpectedProviderApp::for_client(" codex_desktop"));
  const auto codex = *ExpectedProviderApp::for_client("codex_desktop");
  struct Case {
    platform::FocusedApp app;
    bool matches;
  };
  const std::vector<Case> cases{
      {{"macOS", "COM.OPENAI.CODEX", {}, "", {}}, true},
      {{"macOS", {}, {}, "", {}}, false},
      {{"Windows", {}, "C:\\Program Files\\ChatGPT.EXE", "", {}}, true},
      {{"Windows", {}, "/opt/chatgpt.exe", "", {}}, true},
      {{"Windows", {}, "chatgpt.exe", "", {}}, true},
      {{"Linux", "com.openai.codex", {}, "", {}}, true},
      {{"Linux", {}, "/opt/ChatGPT/chatgpt", "", {}}, true},
      {{"Linux", {}, "/usr/bin/chatgpt-helper", "", {}}, false},
      {{"Linux", "org.gnome.Terminal", "/usr/bin/python3", "ChatGPT", {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(codex.matches(c.app), c.matches) << c.app.platform_name;
}

TEST(AgentAttempts, RegistryTransitions) {
  testing::reset_agent_delivery_registry();
  auto capture = [] { return std::optional<LayerRevision>(LayerRevision{}); };
  auto& registry = agent_delivery_registry();
  auto phase = [&]() -> std::optional<AgentAttemptPhase> {
    std::lock_guard lock(registry.mu);
    return registry.active ? std::optional(registry.active->phase) : std::nullopt;
  };

  // A refused begin still spends a generation.
  EXPECT_EQ(AgentDeliveryAttempt::try_begin_with([] { return std::optional<LayerRevision>{}; }).error(),
            "voice-result keyboard fallback ownership changed before delivery");
  auto first = AgentDeliveryAttempt::try_begin_with(capture)->first;
  EXPECT_EQ(first.generation(), 2u);
  EXPECT_TRUE(first.is_active());

  // A newer begin replaces it; the older one is no longer live.
  auto second = AgentDeliveryAttempt::try_begin_with(capture)->first;
  EXPECT_FALSE(first.is_active());
  EXPECT_FALSE(first.prepare_projection());
  EXPECT_EQ(first.with_active([] { return base::Status{}; }).error(),
            "Agent composer delivery generation is no longer active");
  EXPECT_TRUE(second.prepare_projection());
  EXPECT_TRUE(second.prepare_projection());
  EXPECT_EQ(phase(), AgentAttemptPhase::Committed);
  EXPECT_FALSE(second.is_active());

  // Finalizing resists cancellation, replacement and dismissal (which is deferred).
  {
    std::lock_guard lock(registry.mu);
    registry.active->phase = AgentAttemptPhase::Finalizing;
  }
  cancel_active_agent_conversation_delivery();
  EXPECT_EQ(AgentDeliveryAttempt::try_begin_with(capture).error(), "Agent composer delivery generation is finalizing");
  EXPECT_TRUE(request_dismiss_active_agent_conversation_delivery());
  {
    std::lock_guard lock(registry.mu);
    ASSERT_TRUE(registry.active);
    EXPECT_TRUE(registry.active->dismiss_requested);
  }
  second.finish();
  EXPECT_FALSE(agent_conversation_delivery_is_active());
  EXPECT_FALSE(second.prepare_projection());
  EXPECT_FALSE(request_dismiss_active_agent_conversation_delivery());

  // Outside Finalizing a dismissal removes the attempt and answers false.
  auto third = AgentDeliveryAttempt::try_begin_with(capture)->first;
  EXPECT_FALSE(request_dismiss_active_agent_conversation_delivery());
  EXPECT_FALSE(third.is_active());
  auto fourth = AgentDeliveryAttempt::try_begin_with(capture)->first;
  cancel_active_agent_conversation_delivery();
  EXPECT_FALSE(fourth.is_active());
  EXPECT_EQ(fourth.generation(), 6u);  // the refused begins spent 1 and 4
}

}  // namespace
}  // namespace app_lib::delivery::test
