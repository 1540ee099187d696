// Scriptable permissions for tests.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/permissions.h"

namespace platform::fake {

// What the user does when the fake shows a request prompt.
struct RequestOutcome {
  enum class Kind { Answer, Fail, NoAnswer };
  Kind kind = Kind::Answer;
  PermissionStatus answer = PermissionStatus::Denied;  // Answer: the status afterwards
  std::string error;                                   // Fail: the error text

  [[nodiscard]] static RequestOutcome answered(PermissionStatus status) { return {Kind::Answer, status, {}}; }
  [[nodiscard]] static RequestOutcome failed(std::string error) {
    return {Kind::Fail, PermissionStatus::NotDetermined, std::move(error)};
  }
  // The prompt stays unanswered: the request times out at once (no waiting in tests).
  [[nodiscard]] static RequestOutcome no_answer() { return {Kind::NoAnswer, PermissionStatus::NotDetermined, {}}; }
};

// Every permission starts not determined and a prompt is answered "denied", so nothing is
// granted unless a test or the caller scripts it. Thread-safe.
class FakePermissions final : public Permissions {
 public:
  [[nodiscard]] base::Result<PermissionStatus> check(Permission permission) override;
  [[nodiscard]] base::Result<PermissionStatus> request(Permission permission,
                                                       std::chrono::milliseconds timeout) override;
  [[nodiscard]] base::Status open_settings(Permission permission) override;

  void set_status(Permission permission, PermissionStatus status);
  void script_request(Permission permission, RequestOutcome outcome);
  // Makes `check` fail with `error` (none: answer again).
  void fail_checks(Permission permission, std::optional<std::string> error);

  // Prompts shown and settings pages opened so far.
  [[nodiscard]] std::size_t prompts(Permission permission) const;
  [[nodiscard]] std::size_t settings_opened(Permission permission) const;

 private:
  struct Entry {
    PermissionStatus status = PermissionStatus::NotDetermined;
    RequestOutcome outcome;
    std::optional<std::string> check_error;
    std::size_t prompts = 0;
    std::size_t settings_opened = 0;
  };
  Entry& entry(Permission permission);
  const Entry& entry(Permission permission) const;

  mutable std::mutex mutex_;
  std::array<Entry, 4> entries_;
};

}  // namespace platform::fake
