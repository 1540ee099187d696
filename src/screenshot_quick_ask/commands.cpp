// The companion page's six screenshot quick ask commands, the companion window's close
// guard and the module.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <memory>
#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/llm/config.h"
#include "app_lib/local_agent/smart_assistant.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/screenshot_surface.h"
#include "app_lib/run.h"
#include "app_lib/screenshot_quick_ask/session.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_desktop/capture_image.h"
#include "platform/windows.h"

namespace app_lib::screenshot_quick_ask {
namespace {

constexpr base::log::Target kScreenshotQuickAskCommandsLog{"app_lib::screenshot_quick_ask::commands"};
namespace sa = local_agent::smart_assistant;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kNoSession = "截屏会话不存在";

struct ScreenshotSelectionRequest {
  std::string capture_id;
  NormalizedBounds bounds{};
};
constexpr auto json_record(base::json::Tag<ScreenshotSelectionRequest>) {
  using namespace base::json;
  using R = ScreenshotSelectionRequest;
  return record<R>("ScreenshotSelectionRequest", field("captureId", &R::capture_id), field("bounds", &R::bounds));
}
struct ScreenshotImageRequest {
  std::string capture_id;
  ScreenshotImageKind kind = ScreenshotImageKind::preview;
};
constexpr auto json_record(base::json::Tag<ScreenshotImageRequest>) {
  using namespace base::json;
  using R = ScreenshotImageRequest;
  return record<R>("ScreenshotImageRequest", field("captureId", &R::capture_id), field("kind", &R::kind));
}
struct ScreenshotSubmitRequest {
  std::string capture_id;
  std::string question;
};
constexpr auto json_record(base::json::Tag<ScreenshotSubmitRequest>) {
  using namespace base::json;
  using R = ScreenshotSubmitRequest;
  return record<R>("ScreenshotSubmitRequest", field("captureId", &R::capture_id), field("question", &R::question));
}
struct ScreenshotSubmitResponse {
  std::string answer;
};
constexpr auto json_record(base::json::Tag<ScreenshotSubmitResponse>) {
  using namespace base::json;
  return record<ScreenshotSubmitResponse>("ScreenshotSubmitResponse", field("answer", &ScreenshotSubmitResponse::answer));
}

template <class R>
struct RequestArgs {
  R request{};
};
template <class R>
constexpr auto json_record(base::json::Tag<RequestArgs<R>>) {
  using namespace base::json;
  return record<RequestArgs<R>>("RequestArgs", field("request", &RequestArgs<R>::request));
}

ScreenshotQuickAskState& quick_ask_state(const AppHandle& app) { return app.state<ScreenshotQuickAskState>(); }
base::rt::Clock::TimePoint now(const AppHandle& app) { return app.runtime().clock().now(); }

boost::asio::awaitable<base::Status> cancel_command(ipc::CommandContext context, ipc::NoArgs) {
  auto cleaning = cleanup(context.app, current_capture(context.app));
  co_await std::move(cleaning);
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> active_capture_id_command(ipc::CommandContext context,
                                                                                           ipc::NoArgs) {
  if (!SURFACE_ACTIVE.load()) co_return std::optional<std::string>{};
  auto& state = quick_ask_state(context.app);
  auto lock = co_await state.mutex.lock();
  if (!state.session) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(state.session->capture_id);
}

boost::asio::awaitable<base::Result<ScreenshotQuickAskSessionView>> session_command(ipc::CommandContext context,
                                                                                   ipc::NoArgs) {
  auto& state = quick_ask_state(context.app);
  auto lock = co_await state.mutex.lock();
  if (!state.session) co_return base::fail(std::string(kNoSession));
  if (now(context.app) - state.session->created_at > kSessionLifetime) co_return base::fail("截屏会话已过期");
  co_return view(*state.session);
}

boost::asio::awaitable<base::Result<ipc::RawBody>> image_command(ipc::CommandContext context,
                                                                RequestArgs<ScreenshotImageRequest> args) {
  const auto started = Steady::now();
  auto& state = quick_ask_state(context.app);
  auto lock = co_await state.mutex.lock();
  if (!state.session) co_return base::fail(std::string(kNoSession));
  if (auto valid = ensure_capture_id(*state.session, args.request.capture_id, now(context.app)); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  ipc::RawBody body;
  if (args.request.kind == ScreenshotImageKind::preview) {
    body.bytes = state.session->preview_png;
  } else {
    if (!state.session->selection) co_return base::fail("截屏缩略图不存在");
    body.bytes = state.session->selection->png;
  }
  if (base::log::enabled(base::log::Level::info)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
    base::log::Target{"app_lib::screenshot_quick_ask"}.info("[ScreenshotLatency] stage={} elapsed_ms={} capture_id={}",
                                                           "binary_image_ipc", elapsed, args.request.capture_id);
  }
  co_return body;
}

boost::asio::awaitable<base::Result<ScreenshotQuickAskSessionView>> confirm_command(
    ipc::CommandContext context, RequestArgs<ScreenshotSelectionRequest> args) {
  auto& state = quick_ask_state(context.app);
  // Held through the crop and the composer's window calls.
  auto lock = co_await state.mutex.lock();
  if (!state.session) co_return base::fail(std::string(kNoSession));
  auto& session = *state.session;
  if (auto valid = ensure_capture_id(session, args.request.capture_id, now(context.app)); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  const auto& b = args.request.bounds;
  auto cropped = murmex_desktop::capture_image::crop_capture_frame(
      session.frame, murmex_desktop::capture_image::NormalizedCaptureBounds{b.x, b.y, b.width, b.height});
  if (!cropped) co_return base::fail(cropped.error().message());
  if (cropped->width < kMinSelectionPixels || cropped->height < kMinSelectionPixels) co_return base::fail("选择区域太小");
  if (cropped->png.size() > kMaxPngBytes) co_return base::fail("截屏图像过大，请缩小截取范围后重试");
  session.selection = CroppedSelection{std::move(cropped->source), std::move(cropped->png), cropped->width,
                                       cropped->height};
  session.selected_bounds = b;
  // The full-resolution pixels and the preview are not needed once a selection exists.
  session.frame.rgba = {};
  session.preview_png = {};
  auto monitor = overlay_window::monitor_by_id(context.app, session.monitor_id);
  if (!monitor) co_return base::fail("截屏所在显示器已不可用");
  show_composer(context.app, *monitor, b);
  co_return view(session);
}

// The finishing of an answered turn as a blocking job (built outside the coroutine: g++ 12
// destroys a coroutine parameter captured by a lambda made inside it twice). Gives the
// stored content, which is the fallback text when the answer was empty.
auto finish_job(AppHandle app, std::shared_ptr<sa::PendingSmartAssistantTurn> holder) {
  return [app = std::move(app), holder = std::move(holder)]() -> base::Result<std::string> {
    const std::string content = holder->content;
    auto stored = sa::finalize_smart_assistant_turn(app, std::move(*holder), local_agent::ResultPreview{}, content);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->content;
  };
}

// The Smart Assistant's answer about `png`, finished as the local assistant finishes a
// turn; the raw assistant error is logged and made safe, a finishing error passes as is.
boost::asio::awaitable<base::Result<std::string>> ask_about(AppHandle app, std::string question, std::string png) {
  auto config = app.try_state<llm::LlmConfigState>();
  base::Result<sa::PendingSmartAssistantTurn> answered = base::fail(std::string("LLM state is not available"));
  if (config) {
    const llm::LlmConfig copied = config->get();
    sa::SmartAssistantTurnInput input;
    input.config.active_provider_id = copied.active_provider_id;
    input.config.providers = copied.providers;
    input.prompt = std::move(question);
    input.screenshot_png = std::move(png);
    auto turn = sa::start_smart_assistant_turn_inner(app, std::move(input));
    answered = co_await std::move(turn);
  }
  if (!answered) {
    kScreenshotQuickAskCommandsLog.warn("[ScreenshotQuickAsk] Smart Assistant request failed: {}", answered.error());
    co_return base::fail(safe_assistant_error(answered.error()));
  }
  auto finish = finish_job(app, std::make_shared<sa::PendingSmartAssistantTurn>(std::move(*answered)));
  auto finished = co_await app.runtime().spawn_blocking(std::move(finish));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return std::move(*finished);
}

boost::asio::awaitable<base::Result<ScreenshotSubmitResponse>> submit_command(
    ipc::CommandContext context, RequestArgs<ScreenshotSubmitRequest> args) {
  const AppHandle app = context.app;
  std::string question(base::text::trim(args.request.question));
  if (question.empty()) co_return base::fail("请输入要问的问题");
  auto& state = quick_ask_state(app);
  std::string png;
  std::optional<delivery::DeliveryOperationReceipt> receipt;
  {
    auto lock = co_await state.mutex.lock();
    if (!state.session) co_return base::fail(std::string(kNoSession));
    auto& session = *state.session;
    if (auto valid = ensure_capture_id(session, args.request.capture_id, now(app)); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    if (session.submitted) co_return base::fail("这张截屏已经提交");
    if (!session.selection) co_return base::fail("请先选择截屏区域");
    png = std::exchange(session.selection->png, std::string{});
    session.frame.rgba = {};
    session.preview_png = {};
    session.submitted = true;
    SUBMITTING.store(true);
  }
  auto asking = ask_about(app, std::move(question), std::move(png));
  auto answer = co_await std::move(asking);
  {
    auto lock = co_await state.mutex.lock();
    SUBMITTING.store(false);
    state.session.reset();
    receipt = state.surface_receipt;  // kept for cleanup; the surface stays until then
  }
  // The press that began this capture ends here; a newer one keeps its gate.
  if (receipt && receipt->gate_token) (void)shortcut::finish_shortcut_gate_if_token(*receipt->gate_token);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ScreenshotSubmitResponse{std::move(*answer)};
}

// A close of the companion window while a screenshot face is on it is refused; it ends
// the capture unless a question is being answered.
bool refuse_companion_close(const AppHandle& app, std::string_view label) {
  if (label != kCompanionLabel || !SURFACE_ACTIVE.load()) return false;
  // The capture shown now: the task may run after it ended and a newer one began.
  if (!SUBMITTING.load()) (void)app.runtime().spawn(cleanup(app, current_capture(app)));
  return true;
}

}  // namespace

void register_screenshot_quick_ask_module(AppOptions& options, std::optional<murmex_desktop::capture::CaptureServices> capture) {
  options.modules.emplace_back([capture = std::move(capture)](const AppHandle& app) {
    (void)app.manage(std::make_shared<ScreenshotQuickAskState>());
    if (capture) (void)app.manage(std::make_shared<ScreenshotCaptureServices>(ScreenshotCaptureServices{*capture}));
    if (auto closing = app.try_state<WindowCloseHandling>()) closing->add_guard(&refuse_companion_close);
    auto& table = app.state<ipc::CommandTable>();
    table.add_async<ipc::NoArgs>("cancel_screenshot_quick_ask", &cancel_command);
    table.add_async<ipc::NoArgs>("get_screenshot_quick_ask_active_capture_id", &active_capture_id_command);
    table.add_async<ipc::NoArgs>("get_screenshot_quick_ask_session", &session_command);
    table.add_async<RequestArgs<ScreenshotImageRequest>>("get_screenshot_quick_ask_image", &image_command);
    table.add_async<RequestArgs<ScreenshotSelectionRequest>>("confirm_screenshot_quick_ask_selection",
                                                             &confirm_command);
    table.add_async<RequestArgs<ScreenshotSubmitRequest>>("submit_screenshot_quick_ask", &submit_command);
  });
}

}  // namespace app_lib::screenshot_quick_ask
