// The page commands "stop_voice_input" and "cancel_voice_input".
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <utility>

#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/stop.h"
#include "base/text.h"

namespace app_lib::voice_input {
namespace {

base::Result<std::optional<VoiceSurfaceRevision>> parse_expected(const std::optional<std::string>& wire) {
  if (!wire) return std::optional<VoiceSurfaceRevision>{};
  auto parsed = VoiceSurfaceRevision::from_wire(*wire);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<VoiceSurfaceRevision>(*parsed);
}

// Built outside the coroutine (g++ 12 destroys captured coroutine parameters twice).
std::function<void(bool)> done_step(AppHandle app, VoiceSurfaceRevision surface, std::string source_window,
                                    std::string text) {
  return [app = std::move(app), surface, source_window = std::move(source_window),
          text = std::move(text)](bool committed) {
    events::emit_voice_done_with_commit(app, surface, std::nullopt, source_window, text, committed);
  };
}

boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>> deliver_text(
    AppHandle app, DeliveryOperationReceipt receipt, VoiceSurfaceRevision surface, std::string text,
    std::string source_window, std::optional<delivery::DeliveryProfileContext> profile,
    std::optional<delivery::FocusedAppProfileContext> focused_app, std::optional<delivery::DeliveryTargetLease> lease) {
  if (auto managed = app.try_state<VoiceSessionTextDelivery>(); managed && managed->deliver) {
    co_return co_await managed->deliver(std::move(app), std::move(receipt), surface, std::move(text),
                                        std::move(source_window), std::move(profile), std::move(focused_app),
                                        std::move(lease));
  }
  (void)surface;
  co_return co_await delivery::deliver_voice_session_text(std::move(app), std::move(receipt), std::move(text),
                                                          std::move(source_window), std::move(profile),
                                                          std::move(focused_app), std::move(lease));
}

boost::asio::awaitable<base::Result<std::string>> stop_command(ipc::CommandContext context, StopVoiceInputArgs args) {
  AppHandle app = context.app;
  std::string window = context.window_label;
  co_return co_await stop_voice_input_page(std::move(app), std::move(window), std::move(args));
}

boost::asio::awaitable<base::Status> cancel_command(ipc::CommandContext context, CancelVoiceInputArgs args) {
  AppHandle app = context.app;
  std::string window = context.window_label;
  co_return co_await cancel_voice_input_page(std::move(app), std::move(window), std::move(args));
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> stop_voice_input_page(AppHandle app, std::string source_window,
                                                                       StopVoiceInputArgs args) {
  auto expected = parse_expected(args.expected_surface_generation);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  std::optional<AppHandle> marks(app);
  std::optional<std::string> no_client;
  std::string window = source_window;
  auto stopped = co_await stop_voice_input_core_with_metadata(manager_slot(app), std::move(marks),
                                                              std::move(no_client), std::move(window), *expected,
                                                              VoiceStopReason::PttRelease);
  if (!stopped) co_return std::unexpected(stopped.error().into_message());
  if (!stopped->surface_revision) {
    co_return std::unexpected(std::string("Voice input session is missing surface ownership"));
  }
  const VoiceSurfaceRevision surface = *stopped->surface_revision;
  events::emit_voice_processing(app, surface, std::nullopt, source_window);

  std::string text = stopped->text;
  if (args.should_type.value_or(true) && !base::text::is_blank(text)) {
    DeliveryOperationReceipt receipt = stopped->receipt;
    std::string delivered_text = text;
    std::string delivery_window = source_window;
    auto profile = stopped->delivery_profile;
    auto focused = stopped->focused_app;
    auto lease = std::move(stopped->delivery_target_lease);
    auto outcome = co_await deliver_text(app, std::move(receipt), surface, std::move(delivered_text),
                                         std::move(delivery_window), std::move(profile), std::move(focused),
                                         std::move(lease));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    result_delivery(app).finalize_with(std::move(*outcome), app, done_step(app, surface, source_window, text));
  } else {
    delivery::DeliveryTurn{stopped->receipt, delivery::TurnAffixes::Left}.cancelled();
    events::emit_voice_done_with_commit(app, surface, std::nullopt, source_window, text, false);
  }
  co_return text;  // dropping the outcome here drops its pipeline handle
}

boost::asio::awaitable<base::Status> cancel_voice_input_page(AppHandle app, std::string source_window,
                                                             CancelVoiceInputArgs args) {
  auto expected = parse_expected(args.expected_surface_generation);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  std::optional<std::string> no_client;
  std::string window = source_window;
  auto cancelled =
      co_await cancel_voice_input_core_with_metadata(manager_slot(app), std::move(no_client), std::move(window),
                                                     *expected);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  finish_cancelled_trace(app, *cancelled);
  events::emit_voice_done_with_commit(app, cancelled->surface_revision, std::nullopt, source_window, "", false);
  co_return base::Status{};
}

void register_voice_session_stop_commands(ipc::CommandTable& table) {
  table.add_async<StopVoiceInputArgs>("stop_voice_input", stop_command);
  table.add_async<CancelVoiceInputArgs>("cancel_voice_input", cancel_command);
}

}  // namespace app_lib::voice_input
