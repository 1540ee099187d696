// The event-tap controller: its two threads, the tap callback, posting with the
// own-event marker and the process-wide set of keys held down by synthetic events.
#include "app_lib/software_remap/controller.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <bitset>
#include <system_error>

#include "app_lib/software_remap/engine.h"
#include "base/log.h"
#include "platform/key_events.h"
#include "platform/keyboard_event_tap.h"

namespace app_lib::software_remap {
namespace {

constexpr base::log::Target kControllerLog{"app_lib::software_remap::controller"};

// The macro thread wakes this often to look at the stop flag; delays sleep in slices.
constexpr std::chrono::milliseconds kMacroPoll{50};
constexpr std::chrono::milliseconds kDelaySlice{20};

std::mutex& synthetic_keys_mu() {
  static std::mutex mu;
  return mu;
}
// One bit per key code: taken for every posted event, so it must not allocate.
std::bitset<65536>& synthetic_keys_down() {
  static std::bitset<65536> keys;
  return keys;
}

// The flag bit of a modifier key code (both sides); 0 for other keys (caps lock included).
std::uint64_t modifier_flag(std::uint16_t code) {
  switch (code) {
    case 54: case 55: return platform::kCommandFlag;
    case 56: case 60: return platform::kShiftFlag;
    case 58: case 61: return platform::kOptionFlag;
    case 59: case 62: return platform::kControlFlag;
    default: return 0;
  }
}

bool is_candidate_source(std::uint16_t code) {
  switch (code) {
    case 36: case 53: case 64: case 79: case 80: case 90: case 105: case 106: case 107: case 113: return true;
    default: return false;
  }
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The unbounded channel of macro runs: sending never waits.
class MacroChannel {
 public:
  // False once the receiving thread is gone.
  bool send(MacroRun run) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    runs_.push_back(std::move(run));
    cv_.notify_one();
    return true;
  }
  // A run, or none after `timeout` or once woken by stop.
  std::optional<MacroRun> receive(std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !runs_.empty() || stopping.load(); });
    if (runs_.empty()) return std::nullopt;
    auto run = std::move(runs_.front());
    runs_.pop_front();
    return run;
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    runs_.clear();
  }
  // Sleeps `delay` in slices, returning early once stopping is set.
  void sleep(std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mu_);
    while (!stopping.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kDelaySlice),
                   [&] { return stopping.load(); });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MacroRun> runs_;
  bool closed_ = false;
};

}  // namespace

struct EventTapContext {
  EventTapContext(std::span<const ParsedRemapRule> rules, RemapPlatform p) : engine(rules), platform(std::move(p)) {}

  MacroChannel macros;
  std::mutex engine_mu;
  RemapEngine engine;  // guarded by engine_mu
  bool engine_poisoned = false;  // guarded by engine_mu: an engine call failed midway
  RemapPlatform platform;
  std::atomic<platform::KeyboardEventTap*> tap{nullptr};
  std::mutex run_loop_mu;
  platform::KeyboardEventTap* run_loop = nullptr;  // guarded by run_loop_mu
  std::atomic<std::uint64_t> synthetic_flags{0};
  std::atomic<bool> stopping{false};

  void stop_run_loop() {
    std::lock_guard lock(run_loop_mu);
    if (run_loop) run_loop->stop();
  }
};

namespace {

void post_output_event(EventTapContext& ctx, const OutputKeyEvent& out, bool through_tap) {
  const auto bit = modifier_flag(out.key_code);
  std::uint64_t synthetic = 0;
  if (bit != 0) {
    synthetic = out.down ? ctx.synthetic_flags.fetch_or(bit) | bit : ctx.synthetic_flags.fetch_and(~bit) & ~bit;
  } else {
    synthetic = ctx.synthetic_flags.load();
  }
  const auto flags = synthetic | ctx.platform.taps->hardware_modifier_flags();
  kControllerLog.debug("[SoftwareRemap] output keycode={} event={} repeat={} flags=0x{:x} synthetic_flags=0x{:x}",
             out.key_code, out.down ? "down" : "up", out.autorepeat, flags, synthetic);
  bool was_down = false;
  {
    std::lock_guard lock(synthetic_keys_mu());
    auto& keys = synthetic_keys_down();
    was_down = keys.test(out.key_code);
    keys.set(out.key_code, out.down);
  }
  const platform::KeyEvent event{out.key_code,
                                 out.down,
                                 flags,
                                 through_tap ? platform::KeyEventLocation::ThroughTap
                                             : platform::KeyEventLocation::HidEventTap,
                                 kOwnEventMarker,
                                 out.autorepeat};
  if (ctx.platform.poster->post_each({&event, 1})) {
    // The event could not be created: it is dropped, and leaves no trace in the state.
    kControllerLog.error("[SoftwareRemap] failed to create synthetic event keycode={} down={}", out.key_code, out.down);
    if (bit != 0) {
      if (out.down) {
        ctx.synthetic_flags.fetch_and(~bit);
      } else {
        ctx.synthetic_flags.fetch_or(bit);
      }
    }
    std::lock_guard lock(synthetic_keys_mu());
    synthetic_keys_down().set(out.key_code, was_down);
  }
}

platform::TapVerdict event_tap_callback(EventTapContext& ctx, const platform::TapEvent& event) {
  using platform::TapEventType;
  using platform::TapVerdict;
  if (event.type == TapEventType::DisabledByTimeout || event.type == TapEventType::DisabledByUserInput) {
    auto* tap = ctx.tap.load();
    if (tap && !ctx.stopping.load()) {
      kControllerLog.warn("[SoftwareRemap] event tap disabled type={}; re-enabling", platform::tap_event_type_number(event.type));
      tap->set_enabled(true);
    }
    return TapVerdict::Pass;
  }
  if (event.type != TapEventType::KeyDown && event.type != TapEventType::KeyUp) return TapVerdict::Pass;
  if (event.user_data == kOwnEventMarker) return TapVerdict::Pass;

  const auto code = event.key_code;
  KeyEventKind kind = KeyEventKind::Up;
  if (event.type == TapEventType::KeyDown) {
    kind = event.autorepeat ? KeyEventKind::Repeat : KeyEventKind::Down;
    if (kind == KeyEventKind::Down && is_candidate_source(code)) {
      kControllerLog.info("[SoftwareRemap] observed candidate source keycode={}", code);
    }
  }

  std::optional<std::vector<OutputKeyEvent>> outputs;
  std::optional<MacroRun> run;
  {
    std::unique_lock lock(ctx.engine_mu);
    if (ctx.engine_poisoned) {
      lock.unlock();
      kControllerLog.error("[SoftwareRemap] event engine lock is poisoned; passing source event through");
      return TapVerdict::Pass;
    }
    ModifierSet held;
    const auto used = ctx.engine.target_modifiers(code);
    if (!used.empty()) {
      const auto hardware = ctx.platform.taps->hardware_modifier_flags();
      for (auto m : used) {
        if ((hardware & modifier_flag(m)) != 0 || ctx.platform.taps->hardware_key_down(m)) held.insert(m);
      }
    }
    try {
      outputs = ctx.engine.handle(code, kind, held);
      if (outputs) run = ctx.engine.take_pending_macro();
    } catch (const std::exception& e) {
      // Only allocation can fail in there; the engine's state may be half changed.
      ctx.engine_poisoned = true;
      lock.unlock();
      kControllerLog.error("[SoftwareRemap] event engine failed: {}", e.what());
      return TapVerdict::Pass;
    }
  }
  if (!outputs) return TapVerdict::Pass;

  if (kind == KeyEventKind::Down) {
    kControllerLog.info("[SoftwareRemap] matched source keycode={} macro={} output_count={}", code, run.has_value(),
              outputs->size());
  }
  if (run) {
    const auto steps = run->size();
    if (ctx.macros.send(std::move(*run))) {
      kControllerLog.info("[SoftwareRemap] macro queued source_keycode={} steps={}", code, steps);
    } else {
      kControllerLog.error("[SoftwareRemap] macOS macro worker is unavailable");
    }
  }
  kControllerLog.debug("[SoftwareRemap] source keycode={} event={} repeat={} output_count={}", code,
             kind == KeyEventKind::Up ? "up" : "down", kind == KeyEventKind::Repeat, outputs->size());
  for (const auto& out : *outputs) post_output_event(ctx, out, true);
  return TapVerdict::Drop;
}

void run_tap_thread(const std::shared_ptr<EventTapContext>& ctx, std::promise<base::Status> ready) {
  name_thread("murmex-sw-remap");
  std::weak_ptr<EventTapContext> weak = ctx;
  auto tap = ctx->platform.taps->create_tap([weak](const platform::TapEvent& event) {
    auto strong = weak.lock();
    return strong ? event_tap_callback(*strong, event) : platform::TapVerdict::Pass;
  });
  if (!tap) {
    kControllerLog.error("[SoftwareRemap] event tap creation failed: {}", tap.error());
    ready.set_value(base::fail(
        "Unable to create the macOS event tap. Enable Accessibility permission for Murmex and try again."));
    return;
  }
  ctx->tap.store(tap->get());
  if (auto attached = (*tap)->attach_to_current_run_loop(); !attached) {
    ctx->tap.store(nullptr);
    kControllerLog.error("[SoftwareRemap] run-loop source creation failed: {}", attached.error());
    ready.set_value(base::fail("Unable to create the software remap run-loop source"));
    return;
  }
  {
    std::lock_guard lock(ctx->run_loop_mu);
    ctx->run_loop = tap->get();
  }
  (*tap)->set_enabled(true);
  kControllerLog.info("[SoftwareRemap] macOS event-stream runtime active");
  ready.set_value({});
  // A stop that came before the run loop was recorded is seen here; one after it stops
  // the run loop, which then returns at once.
  if (!ctx->stopping.load()) (*tap)->run();

  std::vector<OutputKeyEvent> release;
  {
    std::lock_guard lock(ctx->engine_mu);
    if (!ctx->engine_poisoned) release = ctx->engine.force_release_all();
  }
  for (const auto& out : release) post_output_event(*ctx, out, false);

  (*tap)->set_enabled(false);
  ctx->tap.store(nullptr);
  {
    std::lock_guard lock(ctx->run_loop_mu);
    ctx->run_loop = nullptr;
  }
  tap->reset();
  kControllerLog.info("[SoftwareRemap] macOS event-stream runtime stopped");
}

void run_macro_thread(const std::shared_ptr<EventTapContext>& ctx) {
  name_thread("murmex-sw-macro");
  while (!ctx->stopping.load()) {
    auto run = ctx->macros.receive(kMacroPoll, ctx->stopping);
    if (!run) continue;
    const auto total = run->size();
    kControllerLog.info("[SoftwareRemap] macro execution started steps={}", total);
    bool stopped = false;
    for (std::size_t i = 0; i < total; ++i) {
      if (ctx->stopping.load()) {
        kControllerLog.info("[SoftwareRemap] macro execution stopped completed_steps={} total_steps={}", i, total);
        stopped = true;
        break;
      }
      const auto& step = (*run)[i];
      kControllerLog.info("[SoftwareRemap] macro step executing index={} events={} delay_after_ms={}", i + 1,
                step.events.size(), step.delay_after_ms);
      for (const auto& out : step.events) post_output_event(*ctx, out, false);
      ctx->macros.sleep(std::chrono::milliseconds(step.delay_after_ms), ctx->stopping);
    }
    if (!stopped) kControllerLog.info("[SoftwareRemap] macro execution completed steps={}", total);
  }
  ctx->macros.close();
}

}  // namespace

MacosRemapController::MacosRemapController(std::shared_ptr<EventTapContext> context, std::thread tap,
                                           std::thread macro)
    : context_(std::move(context)), tap_thread_(std::move(tap)), macro_thread_(std::move(macro)) {}

MacosRemapController::~MacosRemapController() { stop(); }

base::Result<std::unique_ptr<MacosRemapController>> MacosRemapController::start(
    std::span<const ParsedRemapRule> rules, const RemapPlatform& platform) {
  auto ctx = std::make_shared<EventTapContext>(rules, platform);
  std::thread macro;
  try {
    macro = std::thread([ctx] { run_macro_thread(ctx); });
  } catch (const std::system_error& e) {
    return base::fail("Failed to start software macro worker", e.code().message());
  }
  std::promise<base::Status> ready;
  auto answer = ready.get_future();
  std::thread tap;
  try {
    tap = std::thread([ctx, ready = std::move(ready)]() mutable { run_tap_thread(ctx, std::move(ready)); });
  } catch (const std::system_error& e) {
    ctx->stopping.store(true);
    ctx->macros.wake();
    macro.join();
    return base::fail("Failed to start software remap runtime", e.code().message());
  }
  auto finish = [&] {
    ctx->stopping.store(true);
    ctx->stop_run_loop();
    ctx->macros.wake();
    tap.join();
    macro.join();
  };
  if (answer.wait_for(kStartTimeout) != std::future_status::ready) {
    finish();
    return base::fail("Timed out while starting software remap runtime", "timed out waiting on channel");
  }
  base::Status status;
  try {
    status = answer.get();
  } catch (const std::future_error&) {
    finish();
    return base::fail("Timed out while starting software remap runtime",
                      "channel is empty and sending half is closed");
  }
  if (!status) {
    finish();
    return std::unexpected(status.error());
  }
  return std::unique_ptr<MacosRemapController>(new MacosRemapController(ctx, std::move(tap), std::move(macro)));
}

void MacosRemapController::stop() {
  if (!context_) return;
  context_->stopping.store(true);
  context_->stop_run_loop();
  context_->macros.wake();
  if (tap_thread_.joinable()) tap_thread_.join();
  if (macro_thread_.joinable()) macro_thread_.join();
  context_.reset();
}

bool shortcut_is_synthetically_down(std::string_view shortcut) {
  auto chord = parse_target_chord(shortcut);
  if (!chord) return false;
  std::lock_guard lock(synthetic_keys_mu());
  const auto& keys = synthetic_keys_down();
  if (!keys.test(chord->key)) return false;
  for (auto m : chord->modifiers) {
    if (!keys.test(m)) return false;
  }
  return true;
}

}  // namespace app_lib::software_remap
