// The keyflow executor: runs one keyflow by id, expanding its control steps as they come
// up, performing each step with its platform operation, and releasing the keys its
// key_event steps pressed, newest first, whenever the run stops (also when its caller
// drops it before the end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyflows/types.h"
#include "app_lib/shortcut_core/system_input.h"
#include "base/error.h"
#include "base/runtime/runtime.h"

namespace app_lib::shortcut::start_flow {
class KeyflowExecutor;
}  // namespace app_lib::shortcut::start_flow

namespace app_lib::keyflows {

// How a run was started: on its own, or as the preflight of a held (long-press) or a
// released (short-press) voice action.
enum class KeyflowRunContext : std::uint8_t { Direct, VoicePreflightHeld, VoicePreflightReleased };

inline constexpr std::uint64_t kMaxRunSteps = 200;

// One key a run holds down: the step's key trimmed, and its ASCII upper-case form.
struct TrackedKeyEvent {
  std::string key;
  std::string match_key;
  friend bool operator==(const TrackedKeyEvent&, const TrackedKeyEvent&) = default;
};

// The keys a run pressed and has not released, oldest first. Dropped while it still holds
// keys and before the run settled it (the run was abandoned), it posts an up for each,
// newest first, in one job on the blocking pool (after a down still in flight).
class KeyEventReleaseTracker {
 public:
  KeyEventReleaseTracker(base::rt::Runtime& runtime, shortcut::system_input::SystemInputServices input);
  ~KeyEventReleaseTracker();
  KeyEventReleaseTracker(const KeyEventReleaseTracker&) = delete;
  KeyEventReleaseTracker& operator=(const KeyEventReleaseTracker&) = delete;

  // After a completed step: a down is appended, an up removes the newest match.
  void record_executed_step(const KeyflowStep& step);
  // A key left down by a step that failed (a tap whose up failed).
  void track(std::string_view key);
  [[nodiscard]] const std::vector<TrackedKeyEvent>& entries() const noexcept { return entries_; }
  void clear() noexcept { entries_.clear(); }
  // The run reached its end: nothing is posted on drop.
  void settle() noexcept { settled_ = true; }
  // A key_event down being posted: waited for (and its key released) when the run is
  // dropped meanwhile.
  void set_in_flight_down(std::string key, base::rt::JoinHandle<base::Status> posting);  // a second handle
  void clear_in_flight_down() noexcept { in_flight_.reset(); }

 private:
  base::rt::Runtime& runtime_;
  shortcut::system_input::SystemInputServices input_;
  std::vector<TrackedKeyEvent> entries_;
  struct InFlight {
    std::string key;
    base::rt::JoinHandle<base::Status> posting;
  };
  std::optional<InFlight> in_flight_;
  bool settled_ = false;
};

// Runs the keyflow whose id equals `keyflow_id` trimmed (library first, then the user's):
// success, or the first failure ("Keyflow not found: <id as given>", a check's message,
// "Keyflow expanded steps must be 200 or less", a step's message, a release's message).
[[nodiscard]] boost::asio::awaitable<base::Status> run_keyflow_by_id_with_context(AppHandle app,
                                                                                 std::string keyflow_id,
                                                                                 KeyflowRunContext context);
[[nodiscard]] boost::asio::awaitable<base::Status> run_keyflow_by_id(AppHandle app, std::string keyflow_id);
// The loop of a run over a keyflow already found and checked: at most 200 steps run.
[[nodiscard]] boost::asio::awaitable<base::Status> run_keyflow(AppHandle app, Keyflow keyflow,
                                                               KeyflowRunContext context);
[[nodiscard]] boost::asio::awaitable<base::Status> run_keyflow_by_id_for_voice_preflight(AppHandle app,
                                                                                        std::string keyflow_id,
                                                                                        bool trigger_held);

// Mouse input, posted from the calling thread: 1 to 10 clicks of the button (rising click
// counts), one wheel scroll of 1 to 100 lines either way (positive: down or right).
[[nodiscard]] base::Status execute_mouse_click(const shortcut::system_input::SystemInputServices& input,
                                               KeyflowMouseButton button, std::uint8_t clicks);
[[nodiscard]] base::Status execute_mouse_scroll(const shortcut::system_input::SystemInputServices& input,
                                                KeyflowMouseAxis axis, std::int32_t amount);

// The start flow's keyflow executor over run_keyflow_by_id_with_context: a plain run is
// Direct, a voice preflight is held or released by the action's long press.
[[nodiscard]] std::shared_ptr<shortcut::start_flow::KeyflowExecutor> make_keyflow_executor();

}  // namespace app_lib::keyflows
