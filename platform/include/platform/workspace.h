// Running applications and the workspace: the application behind a process, the
// frontmost application, the installed-application lookup and opening an application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// A running application as the workspace describes it. A text the system left out (or
// gave in a form that is not text) is absent.
struct RunningApplication {
  std::optional<std::string> bundle_id{};
  std::optional<std::string> localized_name{};
  std::int32_t process_id = 0;  // as the system reports it; may be 0 or negative
  std::optional<std::string> executable_path{};  // where the system tells (X11: /proc)
  bool active = false;                           // it has the active window
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// How an open request ended: an application was handed back, or an error's description,
// or neither.
struct OpenApplicationResult {
  bool application = false;
  std::optional<std::string> error{};
};

// The workspace services. Synchronous and thread-safe, except that `open_application`
// answers through its completion, which runs on a system thread at any later time, or
// never. Errors are the system's exception text ("<name>: <reason>"), or the Linux
// backend's "... is unsupported on Linux".
class Workspace {
 public:
  using OpenCompletion = std::function<void(OpenApplicationResult)>;
  virtual ~Workspace() = default;

  // The application of a process; none when no running application has that process.
  [[nodiscard]] virtual base::Result<std::optional<RunningApplication>> running_application(std::int32_t pid) = 0;
  // The application the workspace reports in front; none when it reports none.
  [[nodiscard]] virtual base::Result<std::optional<RunningApplication>> frontmost_application() = 0;
  [[nodiscard]] virtual base::Result<std::vector<RunningApplication>> running_applications() = 0;
  // Where the application with the bundle identifier is installed; none when unknown.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> application_url(std::string_view bundle_id) = 0;
  // Asks to open (launch or bring forward) the application at `url` with activation.
  // An error here means the request was not made and `done` is never called.
  [[nodiscard]] virtual base::Status open_application(std::string_view url, OpenCompletion done) = 0;
  // This program's process identifier.
  [[nodiscard]] virtual std::int32_t current_process_id() const = 0;
};

// This machine's workspace: on an X11 session the processes of the managed windows;
// without one "Workspace is unsupported on Linux".
[[nodiscard]] std::shared_ptr<Workspace> system_workspace();

}  // namespace platform
