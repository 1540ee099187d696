// The keys and the paste that put text into the focused application: one delivery run
// from its first step to its last (a profile's plan or the paste), reactivation of the
// locked application, paste through the clipboard (its whole content saved and put back),
// the Enter confirmation behind the voice-result layer release, and Apple Notes shortcuts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"
#include "platform/desktop_focus.h"

namespace app_lib::delivery {

inline constexpr std::uint16_t kCommandKeyCode = 55;
inline constexpr std::uint16_t kVKeyCode = 9;
inline constexpr std::uint16_t kReturnKeyCode = 36;
inline constexpr std::uint64_t kCommandFlags = 0x100008;  // Command mask | left-Command device bit
inline constexpr std::uint16_t kControlKeyCode = 59;
inline constexpr std::uint64_t kControlFlags = 0x40001;  // Control mask | left-Control device bit

// The wait before the old clipboard goes back where the desktop does not tell whether the
// target asked for the pasted text; where it tells, the target's request is waited for
// (polled) up to kPasteRequestBound.
inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{160};
inline constexpr std::chrono::milliseconds kPasteRequestBound{1000};
inline constexpr std::chrono::milliseconds kPasteRequestPoll{2};
inline constexpr std::chrono::milliseconds kLayerReleaseSettle{120};
inline constexpr std::chrono::milliseconds kNotesShortcutSettle{35};
inline constexpr std::chrono::milliseconds kReactivationSettle{220};
inline constexpr std::chrono::milliseconds kReactivationPoll{5};
// A delivery job posts nothing while a shortcut key of ours is down and holds the
// keyboard (the Enter whose press stopped the dictation or confirmed the result): it waits
// for the key to be up, looking every kHeldKeyPoll, up to kHeldKeyBound.
inline constexpr std::chrono::milliseconds kHeldKeyBound{3000};
inline constexpr std::chrono::milliseconds kHeldKeyPoll{2};

inline constexpr std::string_view kPasteLabel = "Paste text";
// In the failure of a delivery that found the clipboard impossible to save whole: the
// clipboard still holds the user's content, and a failure kept for copy leaves it there.
inline constexpr std::string_view kClipboardNotSaved = "the clipboard could not be saved whole";
[[nodiscard]] bool failure_left_clipboard_alone(std::string_view message) noexcept;
inline constexpr std::string_view kEnterLabel = "Verify and confirm focused input";
inline constexpr std::string_view kShortcutKeyHeld = "deliver text: our shortcut key is still held";

struct FocusedStepSent {
  bool confirmation_sent = false;
  LayerRevision layer_revision{};
};
struct FocusedStepFailed {
  std::string message;
  bool during_confirmation = false;
  bool stale = false;
};
using FocusedDeliveryStepOutcome = std::variant<FocusedStepSent, FocusedStepFailed>;

// The steps below marked "a delivery job's step" block their thread (a blocking worker) for
// their pauses, on the runtime's clock, and take the main thread through its bounded hop.

// A delivery job's step: brings the locked application to the front, then waits until the
// desktop names it (or, where the desktop names no window, the whole 220 ms); problems
// are only logged.
void reactivate_locked_focused_delivery_target(const AppHandle& app,
                                               const std::optional<FocusedAppProfileContext>& focused_app);
[[nodiscard]] std::optional<platform::DesktopAppIdentity> desktop_target_from_focused_app(
    const FocusedAppProfileContext& context);

// The steps of one delivery, run in order on one blocking worker: given the working layer
// revision, which an Enter confirmation updates, they answer the delivery's outcome.
using FocusedDeliverySteps = std::function<FocusedDeliveryStepOutcome(const AppHandle&, LayerRevision&)>;
struct FocusedDeliveryRun {
  FocusedDeliveryStepOutcome outcome;
  LayerRevision layer;  // the working layer revision after the steps
};
// Runs `steps` as one job on the blocking pool, starting from `layer`; a job the pool
// could not run answers its error as a failed step. The steps begin once no shortcut key
// of ours holds the keyboard; one still held after kHeldKeyBound fails the job with
// kShortcutKeyHeld, before anything was posted or put on the clipboard.
[[nodiscard]] boost::asio::awaitable<FocusedDeliveryRun> run_focused_delivery_job(const AppHandle& app,
                                                                                 LayerRevision layer,
                                                                                 FocusedDeliverySteps steps);

// The profile's plan chosen for the target, and the application it was chosen for.
struct DeliveryPlanSelection {
  DeliveryPlan plan;
  DeliveryProfileContext profile;
  std::optional<FocusedAppProfileContext> focused_app{};
};

// One focused-input delivery, whole: the profile's plan where one applies, else the paste
// of `text`, into `reactivate` brought back to the front first where it is given; Enter
// after the text with `press_enter`; `chord` as for the paste below.
struct FocusedDelivery {
  std::optional<DeliveryPlanSelection> plan{};
  std::optional<FocusedAppProfileContext> reactivate{};
  std::string text;
  bool press_enter = false;
  std::optional<platform::PasteChord> chord{};
};
// Runs `delivery` from its first step to its last as one job on the blocking pool
// (run_focused_delivery_job), starting from `layer`.
[[nodiscard]] boost::asio::awaitable<FocusedDeliveryRun> deliver_to_focused_input(const AppHandle& app,
                                                                                 LayerRevision layer,
                                                                                 FocusedDelivery delivery);

// A delivery job's step list: the plan's steps in order, the locked application brought
// back to the front first, then the Enter a plan without one owes when `press_enter`.
[[nodiscard]] FocusedDeliveryStepOutcome execute_delivery_plan(const DeliveryPlanSelection& plan, const AppHandle& app,
                                                               bool press_enter, LayerRevision& layer);

// A delivery job's step. `layer` is the call's working layer revision, updated by an Enter
// confirmation. `chord` is the target window's paste chord as the focus layer named it
// (none: the usual one).
[[nodiscard]] FocusedDeliveryStepOutcome paste_text_to_focused_input_blocking(
    const AppHandle& app, std::string_view text, bool press_enter, LayerRevision& layer,
    const std::optional<platform::PasteChord>& chord = std::nullopt);
// The same as one delivery job of its own.
[[nodiscard]] boost::asio::awaitable<FocusedDeliveryStepOutcome> paste_text_to_focused_input(
    const AppHandle& app, std::string text, bool press_enter, LayerRevision& layer,
    std::optional<platform::PasteChord> chord = std::nullopt);
// A delivery job's step. A chord that takes the primary selection puts the text there too,
// and that selection is put back with the clipboard. A clipboard (or primary selection)
// that cannot be saved whole is left alone and the text is typed instead; where typing
// fails too, the failure says kClipboardNotSaved.
[[nodiscard]] base::Status paste_text_via_clipboard(const AppHandle& app, std::string_view text,
                                                    const std::optional<platform::PasteChord>& chord = std::nullopt);
// Blocking: on the main thread, or posted there and awaited (never on an async worker).
[[nodiscard]] base::Status send_paste_hotkey_on_main_thread(const AppHandle& app,
                                                           std::optional<platform::PasteChord> chord = std::nullopt);
// Main thread only: the chord's keys; without one Command down, V down, V up, Command up
// (Control in place of Command on X11).
[[nodiscard]] base::Status send_paste_hotkey(const std::optional<platform::PasteChord>& chord = std::nullopt);

// A delivery job's step.
[[nodiscard]] FocusedDeliveryStepOutcome tap_focused_delivery_key(const AppHandle& app, std::string_view key,
                                                                  LayerRevision& layer);
// Trimmed, ASCII lower-cased "enter" or "return" give "enter"; else
// "Focused delivery key is unsupported: <key>".
[[nodiscard]] base::Result<std::string> normalize_focused_delivery_key(std::string_view key);
// Blocking like send_paste_hotkey_on_main_thread; Enter goes out only inside the layer
// release check on the main thread.
[[nodiscard]] base::Status with_focused_enter_sender_on_main_thread(const AppHandle& app, LayerRevision layer);
// Main thread only: Return down and up (both created before either is posted).
[[nodiscard]] base::Status send_focused_enter();

// The Apple Notes menu shortcut of a paragraph format ("Cmd+Shift+T", ...).
[[nodiscard]] std::string_view apple_notes_shortcut(AppleNotesParagraphFormat format) noexcept;
inline constexpr std::string_view kAppleNotesChecklistDoneShortcut = "Cmd+Shift+U";

// A delivery job's step.
[[nodiscard]] FocusedDeliveryStepOutcome send_apple_notes_shortcut_blocking(const AppHandle& app,
                                                                            std::string_view shortcut);
// The same as one delivery job of its own.
[[nodiscard]] boost::asio::awaitable<FocusedDeliveryStepOutcome> send_apple_notes_shortcut(const AppHandle& app,
                                                                                         std::string shortcut);

}  // namespace app_lib::delivery
