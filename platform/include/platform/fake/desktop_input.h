// Recording, scriptable fakes of the desktop input families: focus snapshots, clipboard,
// key posting and the URL opener. They answer as macOS would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/key_events.h"
#include "platform/url_opener.h"

namespace platform::fake {

// Where the fakes read the time they record; defaults to the steady clock.
using NowFn = std::function<std::chrono::steady_clock::time_point()>;
// `now`, or the steady clock when it is empty.
NowFn or_steady(NowFn now);

// Answers the scripted frontmost application and focus snapshot (or errors). A focus
// script, when set, is asked on every snapshot probe instead (for focus that changes
// over time). Counts probes and records activations. Thread-safe.
class FakeDesktopFocus final : public DesktopFocus {
 public:
  using FocusScript = std::function<FocusResult<TextInputFocusSnapshot>()>;

  void set_frontmost(FocusResult<FocusedApp> app);
  // The frontmost app other than this process (defaults to the frontmost one).
  void set_frontmost_external(FocusResult<FocusedApp> app);
  void set_focus(FocusResult<TextInputFocusSnapshot> snapshot);
  void set_focus_script(FocusScript script);
  void set_activation_result(FocusResult<FocusOutcome> result);
  void set_frontmost_match(FocusResult<FocusOutcome> result);
  void set_selection(FocusResult<TextSelectionSnapshot> selection);
  void set_own_process_id(std::uint32_t pid);
  // A process with a terminal window above it: activate_terminal_window finds it.
  void add_terminal_process(std::uint32_t pid);

  [[nodiscard]] std::vector<DesktopAppIdentity> activations() const;
  [[nodiscard]] std::size_t focus_probes() const;
  [[nodiscard]] std::vector<DesktopAppIdentity> frontmost_checks() const;

  FocusResult<FocusedApp> current_app() override;
  FocusResult<FocusedApp> current_app_excluding_current_process() override;
  FocusResult<TextInputFocusSnapshot> current_text_input_focus() override;
  FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value() override;
  FocusResult<TextSelectionSnapshot> current_text_selection() override;
  FocusResult<FocusOutcome> activate_app(const DesktopAppIdentity& identity) override;
  FocusResult<FocusOutcome> frontmost_matches(const DesktopAppIdentity& identity) override;
  std::uint32_t current_process_id() const override;
  FocusResult<FocusOutcome> activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                     const std::optional<std::string>& tty) override;

 private:
  FocusResult<TextInputFocusSnapshot> probe();

  mutable std::mutex mu_;
  FocusResult<FocusedApp> frontmost_ = std::unexpected(FocusError{false, "Current frontmost app is unavailable"});
  std::optional<FocusResult<FocusedApp>> external_;
  FocusResult<TextInputFocusSnapshot> focus_ =
      std::unexpected(FocusError{false, "read focused accessibility element: AXError -25212"});
  FocusScript script_;
  FocusResult<FocusOutcome> activation_ = FocusOutcome{"activated"};
  FocusResult<FocusOutcome> frontmost_match_ = FocusOutcome{"matched"};
  FocusResult<TextSelectionSnapshot> selection_ = std::unexpected(FocusError{false, "No selected text was captured"});
  std::vector<DesktopAppIdentity> activations_;
  std::vector<DesktopAppIdentity> frontmost_checks_;
  std::size_t probes_ = 0;
  std::uint32_t own_pid_ = 1;
  std::vector<std::uint32_t> terminal_processes_;
};

// An in-memory clipboard recording every change with its time. Thread-safe.
class FakeClipboard final : public Clipboard {
 public:
  struct Change {
    ClipboardContent content;
    std::chrono::steady_clock::time_point at;
  };
  explicit FakeClipboard(NowFn now = {});

  void set_content(ClipboardContent content);
  [[nodiscard]] ClipboardContent content() const;
  [[nodiscard]] std::vector<Change> changes() const;
  void fail_read(std::optional<std::string> error);
  void fail_write(std::optional<std::string> error);
  void fail_restore(std::optional<std::string> error);

  base::Result<ClipboardContent> read() override;
  base::Status write_text(std::string_view text) override;
  base::Status restore(const ClipboardContent& content) override;

 private:
  NowFn now_;
  mutable std::mutex mu_;
  ClipboardContent content_;
  std::vector<Change> changes_;
  std::optional<std::string> read_error_, write_error_, restore_error_;
};

// Records every posted event with its time and order; can refuse to create the event at
// a given position of the whole recorded stream. Thread-safe.
class FakeKeyEventPoster final : public KeyEventPoster {
 public:
  struct Posted {
    KeyEvent event;
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;  // the thread that posted it
  };
  explicit FakeKeyEventPoster(NowFn now = {});

  // The next call's event number `index` (0-based within that call) cannot be created.
  void fail_next_call_at(std::optional<std::size_t> index);
  [[nodiscard]] std::vector<Posted> posted() const;

  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override;
  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override;

 private:
  NowFn now_;
  mutable std::mutex mu_;
  std::optional<std::size_t> fail_at_;
  std::vector<Posted> posted_;
};

// Records opened URLs; an optional hook runs after each recorded open (outside the lock).
class FakeUrlOpener final : public UrlOpener {
 public:
  void fail_with(std::optional<std::string> error);
  void on_open(std::function<void(const std::string&)> hook);
  [[nodiscard]] std::vector<std::string> opened() const;

  base::Status open_url(std::string_view url) override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> opened_;
};

}  // namespace platform::fake
