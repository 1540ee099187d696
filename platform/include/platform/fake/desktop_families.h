// Recording, scriptable fakes of the window list, the workspace, accessibility and input
// synthesis. They answer as macOS does, failures included. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility.h"
#include "platform/fake/desktop_input.h"
#include "platform/input_synthesis.h"
#include "platform/permissions.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform::fake {

// Answers the scripted window list (front to back). Thread-safe.
class FakeWindowList final : public WindowList {
 public:
  void set_windows(base::Result<std::vector<WindowListEntry>> windows);
  [[nodiscard]] std::size_t calls() const;
  base::Result<std::vector<WindowListEntry>> on_screen_windows() override;

 private:
  mutable std::mutex mu_;
  base::Result<std::vector<WindowListEntry>> windows_ = std::vector<WindowListEntry>{};
  std::size_t calls_ = 0;
};

// A workspace of scripted running and installed applications. An open request of an
// installed application completes as scripted: at once (the default: the application is
// handed back and becomes frontmost and running), with a given result, or only when the
// test calls `complete_open` (late, or never). Thread-safe.
class FakeWorkspace final : public Workspace {
 public:
  enum class OpenMode { Immediate, Held };
  struct OpenRequest {
    std::string url;
    std::chrono::steady_clock::time_point at;
  };
  explicit FakeWorkspace(NowFn now = {});

  void set_current_process_id(std::int32_t pid);
  // Adds or replaces a running application (by process id).
  void add_running(RunningApplication app);
  void remove_running(std::int32_t pid);
  // The workspace's frontmost application (none: it reports none); an error text makes
  // the call fail like a raised exception.
  void set_frontmost(std::optional<std::int32_t> pid);
  void fail_frontmost(std::optional<std::string> error);
  // An installed application: its bundle identifier, its URL and what its process looks
  // like once opened.
  void install(std::string bundle_id, RunningApplication when_running);
  // Makes one bundle identifier's installed lookup (or the running list) raise `error`.
  void fail_installed_lookup(std::string bundle_id, std::optional<std::string> error);
  void fail_running_list(std::optional<std::string> error);
  void set_open_mode(OpenMode mode);
  // The result the next immediate completion gives (default: an application, no error).
  void set_open_result(OpenApplicationResult result);
  // Completes the oldest held open request; false when none is held.
  bool complete_open(OpenApplicationResult result);

  [[nodiscard]] std::vector<OpenRequest> open_requests() const;
  [[nodiscard]] std::size_t held_opens() const;

  base::Result<std::optional<RunningApplication>> running_application(std::int32_t pid) override;
  base::Result<std::optional<RunningApplication>> frontmost_application() override;
  base::Result<std::vector<RunningApplication>> running_applications() override;
  base::Result<std::optional<std::string>> application_url(std::string_view bundle_id) override;
  base::Status open_application(std::string_view url, OpenCompletion done) override;
  std::int32_t current_process_id() const override;

 private:
  struct Installed {
    std::string url;
    RunningApplication when_running;
  };
  struct Held {
    std::string url;
    OpenCompletion done;
  };
  void bring_forward_locked(const std::string& url);

  NowFn now_;
  mutable std::mutex mu_;
  std::int32_t own_pid_ = 4242;
  std::vector<RunningApplication> running_;
  std::optional<std::int32_t> frontmost_;
  std::optional<std::string> frontmost_error_;
  std::optional<std::string> running_error_;
  std::map<std::string, Installed> installed_;
  std::map<std::string, std::string> installed_errors_;
  OpenMode mode_ = OpenMode::Immediate;
  OpenApplicationResult open_result_{true, std::nullopt};
  std::vector<OpenRequest> requests_;
  std::vector<Held> held_;
};

// One scripted accessibility element. Thread-safe.
class FakeAccessibilityElement final : public AccessibilityElement {
 public:
  std::optional<std::int32_t> pid;
  std::map<std::string, std::string> strings;  // string attributes
  std::map<std::string, bool> settable;        // a missing name: the settable call fails

  std::optional<std::int32_t> process_id() override { return pid; }
  std::optional<std::string> string_attribute(std::string_view name) override;
  std::optional<bool> is_attribute_settable(std::string_view name) override;
};

// Answers the scripted focused-element copy; by default the copy fails with AXError
// -25212 (no value), as it does when nothing has the focus. Thread-safe.
class FakeAccessibility final : public Accessibility {
 public:
  void set_focused(base::Result<FocusedElementCopy> copy);
  base::Result<FocusedElementCopy> copy_focused_element() override;

 private:
  std::mutex mu_;
  base::Result<FocusedElementCopy> copy_ = FocusedElementCopy{true, -25212, nullptr};
};

// Records every synthesised event with its time and thread. Opening an instance checks
// the Accessibility permission through `permissions` as the system does: not granted, it
// asks for the prompt and refuses. A call can be made to fail by its position in the
// whole record. Thread-safe.
class FakeInputSynthesis final : public InputSynthesis {
 public:
  struct Event {
    enum class Kind { Key, Text, Click, Scroll };
    Kind kind = Kind::Key;
    std::uint16_t code = 0;
    bool down = false;
    std::uint64_t flags = 0;
    std::string text{};
    MouseButton button = MouseButton::Left;
    std::uint32_t count = 0;
    std::int32_t vertical = 0, horizontal = 0;
    std::chrono::steady_clock::time_point at{};
    std::thread::id thread{};
  };
  FakeInputSynthesis(std::shared_ptr<Permissions> permissions, NowFn now = {});

  // The call that would become event number `index` of the record fails with `error`
  // (and is not recorded); the next call after it succeeds again.
  void fail_call_at(std::size_t index, std::string error);
  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::size_t opened() const;

  base::Result<std::unique_ptr<InputSynthesisSession>> open() override;

  // The session's posting point; public for the session object only.
  base::Status record(Event event);

 private:
  std::shared_ptr<Permissions> permissions_;
  NowFn now_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::optional<std::pair<std::size_t, std::string>> fail_at_;
  std::size_t opened_ = 0;
};

}  // namespace platform::fake
