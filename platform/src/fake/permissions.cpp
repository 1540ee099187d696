// Scriptable permissions.
#include "platform/fake/permissions.h"

#include <string>

namespace platform::fake {

FakePermissions::Entry& FakePermissions::entry(Permission permission) {
  return entries_[static_cast<std::size_t>(permission)];
}

const FakePermissions::Entry& FakePermissions::entry(Permission permission) const {
  return entries_[static_cast<std::size_t>(permission)];
}

base::Result<PermissionStatus> FakePermissions::check(Permission permission) {
  std::lock_guard lock(mutex_);
  const Entry& e = entry(permission);
  if (e.check_error) return base::fail(*e.check_error);
  return e.status;
}

base::Result<PermissionStatus> FakePermissions::request(Permission permission, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  Entry& e = entry(permission);
  // The system prompts only while the user has not decided.
  if (e.status != PermissionStatus::NotDetermined) return e.status;
  ++e.prompts;
  switch (e.outcome.kind) {
    case RequestOutcome::Kind::Answer:
      e.status = e.outcome.answer;
      return e.status;
    case RequestOutcome::Kind::Fail:
      return base::fail(e.outcome.error);
    case RequestOutcome::Kind::NoAnswer:
      break;
  }
  return base::fail("request " + std::string(to_string(permission)) + " permission",
                    "timed out after " + std::to_string(timeout.count()) + " ms");
}

base::Status FakePermissions::open_settings(Permission permission) {
  std::lock_guard lock(mutex_);
  ++entry(permission).settings_opened;
  return {};
}

void FakePermissions::set_status(Permission permission, PermissionStatus status) {
  std::lock_guard lock(mutex_);
  entry(permission).status = status;
}

void FakePermissions::script_request(Permission permission, RequestOutcome outcome) {
  std::lock_guard lock(mutex_);
  entry(permission).outcome = std::move(outcome);
}

void FakePermissions::fail_checks(Permission permission, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  entry(permission).check_error = std::move(error);
}

std::size_t FakePermissions::prompts(Permission permission) const {
  std::lock_guard lock(mutex_);
  return entry(permission).prompts;
}

std::size_t FakePermissions::settings_opened(Permission permission) const {
  std::lock_guard lock(mutex_);
  return entry(permission).settings_opened;
}

}  // namespace platform::fake
