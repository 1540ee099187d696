// The keyflow executor: the run loop with its in-place expansion of control steps and
// the 200-step limit, one step's platform operation, the held-key tracker and its
// release, and mouse input.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/keyflows/executor.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>

#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/simulated_typing.h"
#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/persistence.h"
#include "app_lib/keyflows/platform.h"
#include "app_lib/keyflows/validation.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_neighbours/neighbours.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "murmex_desktop/system_input.h"
#include "platform/input_synthesis.h"
#include "platform/url_opener.h"

namespace app_lib::keyflows {
namespace {

constexpr base::log::Target kExecutorLog{"app_lib::keyflows::executor"};

namespace si = shortcut::system_input;
using shortcut::ShortcutWorkflowStep;

std::string match_key_of(std::string_view key) { return base::text::to_ascii_upper(base::text::trim(key)); }

bool is_voice_preflight(KeyflowRunContext context) { return context != KeyflowRunContext::Direct; }

si::SystemKeyEvent to_system_event(KeyflowKeyEvent event) {
  switch (event) {
    case KeyflowKeyEvent::Tap: return si::SystemKeyEvent::Tap;
    case KeyflowKeyEvent::Down: return si::SystemKeyEvent::Down;
    case KeyflowKeyEvent::Up: return si::SystemKeyEvent::Up;
  }
  return si::SystemKeyEvent::Tap;
}

// Posts an up for each key, newest first, after the down still in flight (if any).
std::function<void()> release_job(si::SystemInputServices input, std::vector<std::string> keys,
                                  std::optional<std::pair<std::string, base::rt::JoinHandle<base::Status>>> pending) {
  return [input = std::move(input), keys = std::move(keys), pending = std::move(pending)]() mutable {
    std::vector<std::string> ups;
    if (pending) {
      auto posted = pending->second.blocking_join();
      if (posted && *posted) ups.push_back(pending->first);
    }
    ups.insert(ups.end(), keys.begin(), keys.end());
    if (ups.empty()) return;
    kExecutorLog.warn("[Keyflow] releasing {} tracked key_event keys after interrupted macro", ups.size());
    for (const auto& key : ups) {
      if (auto up = si::send_system_key_event_blocking(input, key, si::SystemKeyEvent::Up); !up) {
        kExecutorLog.error("[Keyflow] key_event cleanup failed after abandoned run: {}", up.error());
      }
    }
  };
}

std::vector<std::string> newest_first(const std::vector<TrackedKeyEvent>& entries) {
  std::vector<std::string> keys;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) keys.push_back(it->key);
  return keys;
}

boost::asio::awaitable<base::Status> release_tracked_key_events(base::rt::Runtime& runtime,
                                                                const si::SystemInputServices& input,
                                                                KeyEventReleaseTracker& tracker) {
  const auto keys = newest_first(tracker.entries());
  if (keys.empty()) co_return base::Status{};
  kExecutorLog.warn("[Keyflow] releasing {} tracked key_event keys after interrupted macro", keys.size());
  // Every key is released, whatever failed before it; the first failure is the answer.
  base::Status first;
  for (const auto& key : keys) {
    std::string name = key;
    auto up = co_await si::send_system_key_event(runtime, input, std::move(name), si::SystemKeyEvent::Up);
    if (!up && first) first = std::move(up);
  }
  tracker.clear();
  co_return first;
}

std::function<base::Result<std::string>()> render_job(AppHandle app, std::string text) {
  return [app = std::move(app), text = std::move(text)] { return validation::render_macro_text_template(app, text); };
}

// Renders on the blocking pool when the clipboard must be read (on the main thread);
// in place otherwise.
boost::asio::awaitable<base::Result<std::string>> render(const AppHandle& app, const std::string& text) {
  if (text.find("{{clipboard}}") == std::string::npos) co_return validation::render_macro_text_template(app, text);
  auto job = render_job(app, text);
  auto rendered = co_await app.runtime().spawn_blocking(std::move(job));
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  co_return std::move(*rendered);
}

std::function<base::Status()> main_thread_job(AppHandle app, std::string label, std::function<base::Status()> work) {
  return [app = std::move(app), label = std::move(label), work = std::move(work)]() -> base::Status {
    return run_on_main_thread_sync(app, label, work);
  };
}

// Main-thread work from a blocking-pool job the run awaits, so no async worker waits on
// the main thread.
boost::asio::awaitable<base::Status> on_main_thread(const AppHandle& app, std::string label,
                                                    std::function<base::Status()> work) {
  auto job = main_thread_job(app, std::move(label), std::move(work));
  auto ran = co_await app.runtime().spawn_blocking(std::move(job));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(*ran);
}

boost::asio::awaitable<base::Status> preparation(const AppHandle& app, ShortcutWorkflowStep step) {
  co_return co_await shortcut::execute_preparation_step(app, std::move(step));
}

std::function<base::Status()> key_event_job(si::SystemInputServices input, std::string key, si::SystemKeyEvent event) {
  return [input = std::move(input), key = std::move(key), event] {
    return si::send_system_key_event_blocking(input, key, event);
  };
}

// As send_system_key_event, with a down's posting known to the tracker while in flight.
boost::asio::awaitable<base::Status> key_event(const AppHandle& app, const KeyflowServices& services,
                                               const KeyEvent& step, KeyEventReleaseTracker& tracker) {
  if (auto normal = si::normalize_system_key(step.key); !normal) co_return std::unexpected(normal.error());
  const auto event = to_system_event(step.event);
  kExecutorLog.info("[SystemKeyEvent] send requested event={} key={}", si::debug_name(event), step.key);
  auto job = key_event_job(services.input, step.key, event);
  auto handle = app.runtime().spawn_blocking_handle(std::move(job));
  if (event != si::SystemKeyEvent::Down) {
    auto outcome = co_await handle.join();
    if (!outcome) co_return base::fail("run blocking task", outcome.error().message);
    if (!*outcome && event == si::SystemKeyEvent::Tap) {
      // A tap whose up failed left its key down: the run releases it with the others.
      const auto code = si::parse_system_key(step.key);
      const auto held = si::held_system_keys();
      if (code && std::ranges::find(held, si::keycode_of(*code)) != held.end()) tracker.track(step.key);
    }
    co_return std::move(*outcome);
  }
  tracker.set_in_flight_down(std::string(base::text::trim(step.key)), handle);
  auto outcome = co_await handle.join();
  tracker.clear_in_flight_down();
  if (!outcome) co_return base::fail("run blocking task", outcome.error().message);
  co_return std::move(*outcome);
}

std::function<base::Status()> ensure_job(std::shared_ptr<KeyflowServices> services, base::rt::Clock& clock,
                                        std::string id, std::uint64_t timeout_ms) {
  return [services = std::move(services), &clock, id = std::move(id), timeout_ms] {
    return platform::ensure_input_method(*services->input_sources, clock, id, timeout_ms);
  };
}

std::function<base::Status()> clipboard_job(std::shared_ptr<KeyflowServices> services, std::string text) {
  return [services = std::move(services), text = std::move(text)] {
    return platform::set_clipboard_text(*services->clipboard, text);
  };
}

std::function<base::Status()> capture_job(std::shared_ptr<KeyflowServices> services) {
  return [services = std::move(services)] { return services->capture_current_screen_to_clipboard(); };
}

boost::asio::awaitable<base::Status> execute_keyflow_step(const AppHandle& app,
                                                          const std::shared_ptr<KeyflowServices>& services,
                                                          const KeyflowStep& step, KeyflowRunContext context,
                                                          KeyEventReleaseTracker& tracker) {
  if (const auto* s = step.get_if<WakeApp>()) {
    ShortcutWorkflowStep prepared = shortcut::WakeAppStep{s->app, s->timeout_ms, s->wait_ms};
    co_return co_await preparation(app, std::move(prepared));
  }
  if (const auto* s = step.get_if<VerifyFrontmost>()) {
    ShortcutWorkflowStep prepared = shortcut::VerifyFrontmostStep{s->app, s->title_keywords, s->timeout_ms};
    co_return co_await preparation(app, std::move(prepared));
  }
  if (const auto* s = step.get_if<SendSystemHotkey>()) {
    kExecutorLog.info(
        "[Keyflow] send_system_hotkey requested behavior={} shortcut={} wait_for_trigger_release={} debounce_ms={} "
        "timeout_ms={}",
        shortcut::debug_name(s->behavior), s->shortcut, s->wait_for_trigger_release, s->debounce_ms, s->timeout_ms);
    // A held voice action keeps its trigger down while the user speaks: never wait for it.
    const bool wait = context != KeyflowRunContext::VoicePreflightHeld && s->wait_for_trigger_release;
    ShortcutWorkflowStep prepared =
        shortcut::SendSystemHotkeyStep{s->shortcut, s->behavior, wait, s->debounce_ms, s->app, s->timeout_ms};
    co_return co_await preparation(app, std::move(prepared));
  }
  if (const auto* s = step.get_if<KeyEvent>()) co_return co_await key_event(app, *services, *s, tracker);
  if (const auto* s = step.get_if<EnsureInputMethod>()) {
    kExecutorLog.info("[Keyflow] ensure_input_method requested input_source_id={} timeout_ms={}", s->input_source_id,
              s->timeout_ms);
    auto work = ensure_job(services, app.runtime().clock(), s->input_source_id, s->timeout_ms);
    auto ensured = co_await on_main_thread(app, "Ensure input method", std::move(work));
    if (!ensured || !s->wait_ms) co_return ensured;
    kExecutorLog.info("[Keyflow] ensure_input_method waiting wait_ms={}", *s->wait_ms);
    ShortcutWorkflowStep pause = shortcut::WaitStep{*s->wait_ms};
    co_return co_await preparation(app, std::move(pause));
  }
  if (const auto* s = step.get_if<Wait>()) {
    ShortcutWorkflowStep pause = shortcut::WaitStep{s->millis};
    co_return co_await preparation(app, std::move(pause));
  }
  if (const auto* s = step.get_if<Comment>()) {
    kExecutorLog.debug("[Keyflow] comment step skipped: {}", s->text);
    co_return base::Status{};
  }
  if (const auto* s = step.get_if<TypeText>()) {
    if (is_voice_preflight(context) && s->voice_preflight == KeyflowTypeTextVoicePreflight::Skip) {
      kExecutorLog.info("[Keyflow] type_text skipped during voice preflight");
      co_return base::Status{};
    }
    auto rendered = co_await render(app, s->text);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (auto ok = validation::validate_type_text_rendered(*rendered); !ok) co_return ok;
    co_return co_await voice_input::type_text_via_simulated_input(app, std::move(*rendered));
  }
  if (const auto* s = step.get_if<DeliveryTextPrefix>()) {
    auto rendered = co_await render(app, s->text);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (auto ok = validation::validate_delivery_text_prefix_rendered(*rendered); !ok) co_return ok;
    if (!is_voice_preflight(context)) {
      kExecutorLog.info("[Keyflow] delivery_text_prefix skipped outside voice preflight context");
      co_return base::Status{};
    }
    delivery::append_active_delivery_text_prefix(*rendered);
    co_return base::Status{};
  }
  if (const auto* s = step.get_if<DeliveryTextSuffix>()) {
    auto rendered = co_await render(app, s->text);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (auto ok = validation::validate_delivery_text_suffix_rendered(*rendered); !ok) co_return ok;
    if (!is_voice_preflight(context)) {
      kExecutorLog.info("[Keyflow] delivery_text_suffix skipped outside voice preflight context");
      co_return base::Status{};
    }
    delivery::append_active_delivery_text_suffix(*rendered);
    co_return base::Status{};
  }
  if (const auto* s = step.get_if<OpenUrl>()) {
    auto rendered = co_await render(app, s->url);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (auto ok = validation::validate_open_url_rendered(*rendered); !ok) co_return ok;
    // The opener waits for xdg-open's answer: on the blocking pool, off this executor.
    auto open = [urls = services->urls, url = std::move(*rendered)] { return urls->open_url(url); };
    auto opened = co_await app.runtime().spawn_blocking(std::move(open));
    if (!opened) co_return base::fail("Failed to open URL: " + opened.error());
    if (!*opened) co_return base::fail("Failed to open URL: " + opened->error());
    co_return base::Status{};
  }
  if (const auto* s = step.get_if<ClipboardText>()) {
    auto rendered = co_await render(app, s->text);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (auto ok = validation::validate_clipboard_text_rendered(*rendered); !ok) co_return ok;
    auto work = clipboard_job(services, std::move(*rendered));
    co_return co_await on_main_thread(app, "Set clipboard text", std::move(work));
  }
  if (step.get_if<Screenshot>() != nullptr) {
    auto job = capture_job(services);
    auto handle = app.runtime().spawn_blocking_handle(std::move(job));
    auto outcome = co_await handle.join();
    if (!outcome) co_return base::fail("Current screen capture task failed", outcome.error().message);
    co_return std::move(*outcome);
  }
  if (const auto* s = step.get_if<MouseClick>()) co_return execute_mouse_click(services->input, s->button, s->clicks);
  if (const auto* s = step.get_if<MouseScroll>()) co_return execute_mouse_scroll(services->input, s->axis, s->amount);
  if (step.get_if<Repeat>() != nullptr) co_return base::fail("repeat steps must be expanded before execution");
  co_return base::fail("if_frontmost steps must be expanded before execution");
}

struct LoadedKeyflows {
  std::vector<Keyflow> all;
};

std::function<LoadedKeyflows()> load_job(AppHandle app) {
  return [app = std::move(app)] {
    return LoadedKeyflows{persistence::merge_system_and_user_keyflows(persistence::load_user_keyflows(app))};
  };
}

boost::asio::awaitable<base::Status> run_loop(AppHandle app, std::shared_ptr<KeyflowServices> services,
                                              Keyflow keyflow, KeyflowRunContext context) {
  auto& runtime = app.runtime();
  std::deque<KeyflowStep> queue(keyflow.steps.begin(), keyflow.steps.end());
  std::uint64_t executed = 0;
  KeyEventReleaseTracker tracker(runtime, services->input);
  while (!queue.empty()) {
    KeyflowStep step = std::move(queue.front());
    queue.pop_front();
    if (executed > kMaxRunSteps - 1) {
      auto released = co_await release_tracked_key_events(runtime, services->input, tracker);
      tracker.settle();
      if (!released) co_return released;
      co_return base::fail(std::string(validation::kTooManySteps));
    }
    if (const auto* repeat = step.get_if<Repeat>()) {
      std::vector<KeyflowStep> copies;
      copies.reserve(repeat->steps.size() * repeat->count);
      for (std::uint8_t n = 0; n < repeat->count; ++n) copies.insert(copies.end(), repeat->steps.begin(), repeat->steps.end());
      push_steps_front(queue, copies);
      continue;
    }
    if (const auto* branch = step.get_if<IfFrontmost>()) {
      ShortcutWorkflowStep check = shortcut::VerifyFrontmostStep{branch->app, branch->title_keywords, branch->timeout_ms};
      const auto holds = co_await preparation(app, std::move(check));
      push_steps_front(queue, holds ? branch->then_steps : branch->else_steps);
      continue;
    }
    const auto type = step.type_name();
    kExecutorLog.info("[Keyflow] step start id={} index={} type={}", keyflow.id, executed, type);
    auto done = co_await execute_keyflow_step(app, services, step, context, tracker);
    if (!done) {
      kExecutorLog.error("[Keyflow] step failed id={} index={} type={} error={}", keyflow.id, executed, type, done.error());
      auto released = co_await release_tracked_key_events(runtime, services->input, tracker);
      tracker.settle();
      if (!released) kExecutorLog.error("[Keyflow] key_event cleanup failed after step error: {}", released.error());
      co_return done;
    }
    kExecutorLog.info("[Keyflow] step done id={} index={} type={}", keyflow.id, executed, type);
    tracker.record_executed_step(step);
    ++executed;
  }
  auto released = co_await release_tracked_key_events(runtime, services->input, tracker);
  tracker.settle();
  if (!released) co_return released;
  kExecutorLog.info("[Keyflow] run completed id={}", keyflow.id);
  co_return base::Status{};
}

class Executor final : public shortcut::start_flow::KeyflowExecutor {
 public:
  boost::asio::awaitable<base::Status> run_keyflow_by_id_with_context(
      AppHandle app, std::string keyflow_id, shortcut::start_flow::KeyflowExecutionContext context) override {
    using Kind = shortcut::start_flow::KeyflowExecutionContext::Kind;
    const KeyflowRunContext run_context = context.kind == Kind::Plain ? KeyflowRunContext::Direct
                                          : context.long_press       ? KeyflowRunContext::VoicePreflightHeld
                                                                     : KeyflowRunContext::VoicePreflightReleased;
    co_return co_await keyflows::run_keyflow_by_id_with_context(std::move(app), std::move(keyflow_id), run_context);
  }
};

}  // namespace

KeyEventReleaseTracker::KeyEventReleaseTracker(base::rt::Runtime& runtime, si::SystemInputServices input)
    : runtime_(runtime), input_(std::move(input)) {}

KeyEventReleaseTracker::~KeyEventReleaseTracker() {
  if (settled_ || (entries_.empty() && !in_flight_)) return;
  std::optional<std::pair<std::string, base::rt::JoinHandle<base::Status>>> pending;
  if (in_flight_) pending.emplace(std::move(in_flight_->key), std::move(in_flight_->posting));
  (void)runtime_.spawn_blocking_handle(release_job(input_, newest_first(entries_), std::move(pending)));
}

void KeyEventReleaseTracker::record_executed_step(const KeyflowStep& step) {
  const auto* key = step.get_if<KeyEvent>();
  if (key == nullptr) return;
  if (key->event == KeyflowKeyEvent::Down) {
    entries_.push_back({std::string(base::text::trim(key->key)), match_key_of(key->key)});
  } else if (key->event == KeyflowKeyEvent::Up) {
    const std::string match = match_key_of(key->key);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->match_key == match) {
        entries_.erase(std::next(it).base());
        break;
      }
    }
  }
}

void KeyEventReleaseTracker::track(std::string_view key) {
  entries_.push_back({std::string(base::text::trim(key)), match_key_of(key)});
}

void KeyEventReleaseTracker::set_in_flight_down(std::string key, base::rt::JoinHandle<base::Status> posting) {
  in_flight_.emplace(InFlight{std::move(key), std::move(posting)});
}

base::Status execute_mouse_click(const si::SystemInputServices& input, KeyflowMouseButton button,
                                 std::uint8_t clicks) {
  if (clicks < 1 || clicks > 10) return base::fail("mouse_click clicks must be between 1 and 10");
  if (auto layer = input.synthesis->open(); !layer) return base::fail("Failed to initialize mouse input", layer.error());
  const auto mouse_button = button == KeyflowMouseButton::Left     ? ::platform::MouseButton::Left
                            : button == KeyflowMouseButton::Middle ? ::platform::MouseButton::Middle
                                                                   : ::platform::MouseButton::Right;
  if (auto clicked = si::click_mouse_blocking(input, mouse_button, clicks); !clicked) {
    return base::fail("Failed to click mouse button", clicked.error());
  }
  return {};
}

base::Status execute_mouse_scroll(const si::SystemInputServices& input, KeyflowMouseAxis axis, std::int32_t amount) {
  if (amount == 0 || amount < -100 || amount > 100) {
    return base::fail("mouse_scroll amount must be between -100 and 100, excluding 0");
  }
  if (auto layer = input.synthesis->open(); !layer) return base::fail("Failed to initialize mouse input", layer.error());
  // The layer's lines are positive downwards and rightwards, so a positive amount
  // scrolls down (vertical) or right (horizontal).
  const std::int32_t vertical = axis == KeyflowMouseAxis::Vertical ? amount : 0;
  const std::int32_t horizontal = axis == KeyflowMouseAxis::Horizontal ? amount : 0;
  if (auto scrolled = si::scroll_lines_blocking(input, vertical, horizontal); !scrolled) {
    return base::fail("Failed to scroll mouse wheel", scrolled.error());
  }
  return {};
}

boost::asio::awaitable<base::Status> run_keyflow_by_id_with_context(AppHandle app, std::string keyflow_id,
                                                                   KeyflowRunContext context) {
  const std::string trimmed(base::text::trim(keyflow_id));
  auto job = load_job(app);
  auto loaded = co_await app.runtime().spawn_blocking(std::move(job));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Keyflow* found = nullptr;
  for (const auto& k : loaded->all) {
    if (k.id == trimmed) {
      found = &k;
      break;
    }
  }
  if (found == nullptr) {
    kExecutorLog.error("[Keyflow] run requested missing id={}", trimmed);
    co_return base::fail("Keyflow not found: " + keyflow_id);
  }
  kExecutorLog.info("[Keyflow] run requested id={} name={} steps={}", found->id, found->name, found->steps.size());
  if (auto ok = validation::validate_keyflow_record(*found); !ok) co_return ok;
  Keyflow keyflow = *found;
  co_return co_await run_keyflow(std::move(app), std::move(keyflow), context);
}

boost::asio::awaitable<base::Status> run_keyflow(AppHandle app, Keyflow keyflow, KeyflowRunContext context) {
  auto services = keyflow_services(app);
  co_return co_await run_loop(std::move(app), std::move(services), std::move(keyflow), context);
}

boost::asio::awaitable<base::Status> run_keyflow_by_id(AppHandle app, std::string keyflow_id) {
  co_return co_await run_keyflow_by_id_with_context(std::move(app), std::move(keyflow_id), KeyflowRunContext::Direct);
}

boost::asio::awaitable<base::Status> run_keyflow_by_id_for_voice_preflight(AppHandle app, std::string keyflow_id,
                                                                          bool trigger_held) {
  const auto context = trigger_held ? KeyflowRunContext::VoicePreflightHeld : KeyflowRunContext::VoicePreflightReleased;
  co_return co_await run_keyflow_by_id_with_context(std::move(app), std::move(keyflow_id), context);
}

std::shared_ptr<shortcut::start_flow::KeyflowExecutor> make_keyflow_executor() { return std::make_shared<Executor>(); }

}  // namespace app_lib::keyflows
