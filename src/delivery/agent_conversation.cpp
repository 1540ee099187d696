// Agent desktop conversation delivery: the navigation check, the orchestration and the
// desktop runtime.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/agent_conversation.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/services.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/hooks/agent_navigation.h"
#include "kivo_tovik_protocol/session.h"
#include "platform/url_opener.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kAgentConversationLog{"app_lib::delivery"};
using kivo_tovik_protocol::AgentProvider;
using Kind = AgentConversationDeliveryOutcome::Kind;
namespace nav = kivo_tovik_core::hooks::agent_navigation;

bool mentions_ownership_change(std::string_view message) {
  return message.find("voice-result keyboard fallback ownership changed") != std::string_view::npos;
}
}  // namespace

base::Result<ValidatedAgentNavigation> resolve_navigation(std::string_view provider, std::string_view text) {
  if (base::text::is_blank(text)) return base::fail("conversation text cannot be empty");
  const auto parsed = AgentProvider::parse(provider);
  auto navigation = nav::resolve_new_agent_navigation(parsed, text);
  if (!navigation) return base::fail("provider does not support a Desktop conversation");
  if (navigation->stability != kivo_tovik_protocol::NavigationStability::kStable) {
    return base::fail("Tovik returned an unstable Agent Desktop navigation");
  }
  std::string_view client, scheme, host, key;
  if (parsed.kind() == AgentProvider::Kind::kClaudeCode) {
    client = "claude_desktop_code", scheme = "claude", host = nav::kDefaultClaudeWebDomain, key = "q";
  } else if (parsed.kind() == AgentProvider::Kind::kCodex) {
    client = "codex_desktop", scheme = "codex", host = "threads", key = "prompt";
  } else {
    return base::fail("Agent provider does not support a Desktop conversation");
  }
  if (navigation->client_id != client) return base::fail("Tovik returned a mismatched Agent Desktop client id");
  auto expected = ExpectedProviderApp::for_client(navigation->client_id);
  if (!expected) return base::fail("Tovik returned an unsupported Agent Desktop client id");
  auto url = boost::urls::parse_uri(navigation->deep_link);
  if (!url) return base::fail("Tovik returned an invalid Agent Desktop Deep Link");
  if (!url->encoded_user().empty() || url->has_password() || url->has_port() || url->has_fragment() ||
      url->scheme() != scheme || url->encoded_host() != host || url->encoded_path() != "/new") {
    return base::fail("Tovik returned an unsupported Agent Desktop Deep Link");
  }
  // Form pairs: '+' reads as a space.
  auto params = url->params(boost::urls::encoding_opts(true));
  if (params.size() != 1 || (*params.begin()).key != key || (*params.begin()).value != text) {
    return base::fail("Tovik returned an invalid Agent Desktop composer query");
  }
  return ValidatedAgentNavigation{std::move(*navigation), std::move(*expected), std::string(text)};
}

AgentConversationDeliveryOutcome failed_outcome(const AgentDeliveryAttempt& attempt, LayerRevision revision,
                                                std::string_view error) {
  if (!attempt.prepare_projection()) return {};
  return {Kind::Failed, attempt.generation(), revision,
          "Agent Desktop conversation delivery failed before prefill: " + std::string(error)};
}

AgentConversationDeliveryOutcome failed_validated_outcome(std::string_view error) {
  return {Kind::Failed, 0, std::nullopt,
          "Agent Desktop conversation delivery failed before prefill: " + std::string(error)};
}

boost::asio::awaitable<base::Status> DesktopAgentConversationRuntime::open(std::string deep_link) {
  const std::string link = std::move(deep_link);
  // The opener waits for its child's answer, so it runs on the blocking pool, and outside
  // the registry's lock, which a cancel takes.
  if (auto active = attempt_.with_active([] { return base::Status{}; }); !active) co_return active;
  auto open = [urls = delivery_services().urls, link] { return urls->open_url(link); };
  auto opened = co_await app_.runtime().spawn_blocking(std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  co_return *opened;
}

boost::asio::awaitable<ComposerWait> DesktopAgentConversationRuntime::wait_until_ready(ExpectedProviderApp expected,
                                                                                     std::string text) {
  const ExpectedProviderApp app_wanted = std::move(expected);
  const std::string wanted_text = std::move(text);
  auto& clock = app_.runtime().clock();
  const auto started = clock.now();
  std::optional<base::rt::Clock::TimePoint> stable_since;
  std::string observed = "unavailable";
  for (;;) {
    auto observation = current_provider_composer_focus_observation(app_wanted, observed);
    const bool ready = composer_probe_is_ready(observation, app_wanted, wanted_text);
    if (ready && !stable_since) stable_since = clock.now();
    if (!ready) stable_since.reset();
    const bool stable = ready && clock.now() - *stable_since >= kComposerStabilityWindow;
    if (!attempt_.is_active()) co_return ComposerCancelled{};
    if (std::holds_alternative<ComposerUnsupported>(observation)) {
      const auto reason = ProviderComposerManualSendReason::UnsupportedPlatform;
      kAgentConversationLog.warn("[AgentComposer] provider composer requires manual send client_id={} reason={} observed={}",
                app_wanted.client_id, display_text(reason), observed);
      co_return ComposerManualSend{reason};
    }
    if (stable) {
      kAgentConversationLog.info("[AgentComposer] provider composer ready client_id={} observed={}", app_wanted.client_id, observed);
      co_return ComposerReady{FocusedAppProfileContext::from(std::get<platform::TextInputFocusSnapshot>(observation).app)};
    }
    if (clock.now() - started >= kComposerReadyDeadline) {
      const auto reason = ProviderComposerManualSendReason::ReadinessTimedOut;
      kAgentConversationLog.warn("[AgentComposer] provider composer requires manual send client_id={} reason={} observed={}",
                app_wanted.client_id, display_text(reason), observed);
      co_return ComposerManualSend{reason};
    }
    co_await base::rt::sleep(clock, kComposerPollInterval);
  }
}

boost::asio::awaitable<base::Result<LayerRevision>> DesktopAgentConversationRuntime::prepare_enter_dispatch() {
  LayerRevision released;
  std::string failure;
  auto step = attempt_.with_active([&]() -> base::Status {
    auto r = delivery_services().layer->unregister_voice_process_keyboard_fallbacks_inner(true, initial_layer_);
    switch (r.kind) {
      case LayerRelease::Kind::Released: released = r.revision; return {};
      case LayerRelease::Kind::OwnershipChanged:
        return base::fail("voice-result keyboard fallback ownership changed before release");
      case LayerRelease::Kind::Failed: {
        std::lock_guard lock(released_mu_);
        released_layer_ = r.revision;
        return base::fail(r.message);
      }
    }
    return {};
  });
  if (!step) {
    if (mentions_ownership_change(step.error())) attempt_.finish();
    co_return std::unexpected(step.error());
  }
  co_await base::rt::sleep(app_.runtime().clock(), kLayerReleaseSettle);
  {
    std::lock_guard lock(released_mu_);
    released_layer_ = released;
  }
  co_return released;
}

boost::asio::awaitable<base::Status> DesktopAgentConversationRuntime::verify_and_send_enter(
    ExpectedProviderApp expected_app, std::string text) {
  const ExpectedProviderApp expected = std::move(expected_app);
  const std::string wanted = std::move(text);
  std::optional<LayerRevision> released;
  {
    std::lock_guard lock(released_mu_);
    released = released_layer_;
  }
  if (!released) co_return base::fail("voice-result keyboard fallback release is missing");
  const AgentDeliveryAttempt attempt = attempt_;
  const AppHandle handle = app_;
  auto body = [attempt, expected, wanted, layer = *released] {
    return attempt.with_active([&]() -> base::Status {
      return delivery_services().layer->with_voice_result_keyboard_layer_release(layer, true, [&]() -> base::Status {
        auto focus = revalidate_provider_composer_editable_focus(expected, wanted);
        if (const auto* reason = std::get_if<ProviderComposerManualSendReason>(&focus)) {
          return base::fail(std::string(display_text(*reason)));
        }
        if (auto sent = send_focused_enter(); !sent) return sent;
        attempt.commit_locked();
        return {};
      });
    });
  };
  auto wait = [handle, body = std::move(body)]() mutable {
    return run_on_main_thread_bounded(handle, kEnterLabel, std::move(body));
  };
  auto joined = co_await handle.runtime().spawn_blocking(std::move(wait));
  base::Status result = joined ? *joined : base::Status(std::unexpected(joined.error()));
  if (!result && mentions_ownership_change(result.error())) attempt_.finish();
  co_return result;
}

LayerRevision DesktopAgentConversationRuntime::projection_fallback_revision() const {
  std::lock_guard lock(released_mu_);
  return released_layer_ ? *released_layer_ : initial_layer_;
}

boost::asio::awaitable<AgentConversationDeliveryOutcome> deliver_validated_navigation(
    AgentConversationRuntime& runtime, const AgentDeliveryAttempt& attempt, LayerRevision /*captured*/,
    ValidatedAgentNavigation navigation) {
  const ValidatedAgentNavigation validated = std::move(navigation);
  AgentConversationDeliveryOutcome outcome{Kind::Cancelled, 0, std::nullopt, {}};
  bool cancelled = true;
  auto finish_with = [&](Kind kind, std::string message) {
    outcome.kind = kind;
    outcome.message = std::move(message);
    cancelled = false;
  };
  do {
    if (!attempt.is_active()) break;
    if (auto opened = co_await runtime.open(validated.navigation.deep_link); !opened) {
      if (attempt.is_active()) {
        // The opener's text never carries the link (it holds the prompt).
        outcome = failed_validated_outcome("platform URL opener failed: " + opened.error());
        cancelled = false;
      }
      break;
    }
    if (!attempt.is_active()) break;
    auto ready = co_await runtime.wait_until_ready(validated.expected_app, validated.text);
    if (std::holds_alternative<ComposerCancelled>(ready)) break;
    if (const auto* manual = std::get_if<ComposerManualSend>(&ready)) {
      if (attempt.is_active()) finish_with(Kind::ManualSendRequired, std::string(display_text(manual->reason)));
      break;
    }
    if (!attempt.is_active()) break;
    if (auto prepared = co_await runtime.prepare_enter_dispatch(); !prepared) {
      if (attempt.is_active()) {
        finish_with(Kind::ManualSendRequired, "release voice-result keyboard fallback failed: " + prepared.error());
      }
      break;
    }
    if (!attempt.is_active()) break;
    if (auto sent = co_await runtime.verify_and_send_enter(validated.expected_app, validated.text); !sent) {
      if (attempt.is_active()) {
        finish_with(Kind::ManualSendRequired, "final composer verification or Enter dispatch failed: " + sent.error());
      }
      break;
    }
    finish_with(Kind::Delivered, {});
  } while (false);

  if (cancelled) {
    attempt.finish();
    co_return AgentConversationDeliveryOutcome{};
  }
  if (!attempt.prepare_projection()) co_return AgentConversationDeliveryOutcome{};
  outcome.attempt_generation = attempt.generation();
  outcome.voice_result_layer = runtime.projection_fallback_revision();
  co_return outcome;
}

boost::asio::awaitable<AgentConversationDeliveryOutcome> deliver_agent_conversation(
    const AgentConversationDelivery& delivery, const AppHandle& app, std::string text,
    LayerRevision expected_voice_result_layer) {
  const std::string wanted = std::move(text);
  const AppHandle handle = app;
  const std::string provider = delivery.provider;
  const LayerRevision expected = expected_voice_result_layer;
  auto layers = delivery_services().layer;
  auto begun = AgentDeliveryAttempt::try_begin_with([layers, expected]() -> std::optional<LayerRevision> {
    auto [owned, current] = layers->capture_voice_result_keyboard_layer_revision(expected);
    if (!owned) return std::nullopt;
    return current;
  });
  if (!begun) co_return AgentConversationDeliveryOutcome{};
  const AgentDeliveryAttempt attempt = begun->first;
  const LayerRevision captured = begun->second;
  auto navigation = resolve_navigation(provider, wanted);
  if (!navigation) co_return failed_outcome(attempt, captured, navigation.error());
  DesktopAgentConversationRuntime runtime(handle, attempt, captured);
  co_return co_await deliver_validated_navigation(runtime, attempt, captured, std::move(*navigation));
}

}  // namespace app_lib::delivery
