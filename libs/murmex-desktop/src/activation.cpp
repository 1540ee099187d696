// Activation and the frontmost check over the focus shim, and the shim's entries written
// over the workspace family.
#include "murmex_desktop/activation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/debug_quoted.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "murmex_desktop/focus.h"
#include "platform/workspace.h"

namespace murmex_desktop::activation {
namespace {

namespace errors = focus::errors;
constexpr std::string_view kPlatform = "macOS";

std::unexpected<platform::FocusError> fail(platform::FocusError error) { return std::unexpected(std::move(error)); }

// strlcpy: the message truncated to the buffer and always NUL-terminated.
void copy_error(char* buffer, std::size_t length, std::string_view message) {
  if (buffer == nullptr || length == 0) return;
  const std::size_t n = std::min(message.size(), length - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

// The identifier as the entry receives it; none for a null or empty one, which answers 0
// without touching the platform.
std::optional<std::string_view> entry_id(const char* bundle_id) {
  if (bundle_id == nullptr || *bundle_id == '\0') return std::nullopt;
  std::string_view id(bundle_id);
  if (!base::text::is_valid_utf8(id)) return std::nullopt;
  return id;
}

// The waiter and the completion of one open request share this; the completion may
// arrive after the waiter left, so it holds its own reference.
struct OpenWait {
  base::rt::detail::ThreadWaker waker;
  std::mutex mu;
  std::optional<platform::OpenApplicationResult> result;
};

std::vector<std::string> non_empty_values(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    const auto trimmed = base::text::trim(v);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

struct Entries {
  ShimEntry installed, running, open;
};

Entries entries_over(const DesktopServices& s) {
  return {[&s](const char* id, char* e, std::size_t n) { return murmex_focus_bundle_installed(s, id, e, n); },
          [&s](const char* id, char* e, std::size_t n) { return murmex_focus_bundle_running(s, id, e, n); },
          [&s](const char* id, char* e, std::size_t n) { return murmex_focus_open_bundle(s, id, e, n); }};
}

}  // namespace

std::string target_label(const DesktopAppIdentity& identity) { return identity.label(); }

std::int32_t murmex_focus_bundle_installed(const DesktopServices& s, const char* bundle_id, char* error,
                                           std::size_t length) {
  auto id = entry_id(bundle_id);
  if (!id) return 0;
  auto url = s.workspace->application_url(*id);
  if (!url) {
    copy_error(error, length, url.error());
    return -1;
  }
  return url->has_value() ? 1 : 0;
}

std::int32_t murmex_focus_bundle_running(const DesktopServices& s, const char* bundle_id, char* error,
                                         std::size_t length) {
  auto id = entry_id(bundle_id);
  if (!id) return 0;
  auto running = s.workspace->running_applications();
  if (!running) {
    copy_error(error, length, running.error());
    return -1;
  }
  const bool found = std::any_of(running->begin(), running->end(),
                                 [&](const platform::RunningApplication& app) { return app.bundle_id == *id; });
  return found ? 1 : 0;
}

std::int32_t murmex_focus_open_bundle(const DesktopServices& s, const char* bundle_id, char* error,
                                      std::size_t length) {
  auto id = entry_id(bundle_id);
  if (!id) return 0;
  auto url = s.workspace->application_url(*id);
  if (!url) {
    copy_error(error, length, url.error());
    return -1;
  }
  if (!*url) return 0;
  auto wait = std::make_shared<OpenWait>();
  auto requested = s.workspace->open_application(**url, [wait](platform::OpenApplicationResult result) {
    {
      std::lock_guard lock(wait->mu);
      wait->result = std::move(result);
    }
    (void)wait->waker.wake(1);
  });
  if (!requested) {
    copy_error(error, length, requested.error());
    return -1;
  }
  {
    base::rt::detail::WaitNode timer;
    timer.waker = &wait->waker;
    timer.branch = 0;
    if (!s.clock->arm_timer(timer, s.clock->now() + kOpenTimeout)) (void)wait->waker.wait();
  }
  std::optional<platform::OpenApplicationResult> result;
  {
    std::lock_guard lock(wait->mu);
    result = wait->result;
  }
  if (!result) {
    copy_error(error, length, "Timed out opening application");
    return -1;
  }
  if (result->application && !result->error) return 1;
  if (result->error) {
    const std::string& text = *result->error;
    copy_error(error, length, base::text::is_valid_utf8(text) ? std::string_view(text) : "Failed to open application");
    return -1;
  }
  return 0;
}

base::Result<bool> call_bundle_shim(std::string_view bundle_id, const ShimEntry& entry) {
  if (bundle_id.find('\0') != std::string_view::npos) {
    return base::fail("bundle id contains an interior NUL: " + base::text::debug_quoted(bundle_id));
  }
  const std::string id(bundle_id);
  std::vector<char> buffer(kShimErrorBufferSize, '\0');
  const std::int32_t answer = entry(id.c_str(), buffer.data(), buffer.size());
  switch (answer) {
    case 1: return true;
    case 0: return false;
    case -1: {
      const std::string_view raw(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
      return base::fail(std::string(base::text::trim(base::text::from_utf8_lossy(raw))));
    }
    default: return base::fail("unexpected macOS focus shim result: " + std::to_string(answer));
  }
}

FocusResult<FocusOutcome> activate_app(const DesktopServices& s, const DesktopAppIdentity& identity) {
  const std::string label = target_label(identity);
  const auto ids = non_empty_values(identity.macos_bundle_ids);
  if (ids.empty()) return fail(errors::missing_identity(kPlatform, label));
  const Entries shim = entries_over(s);
  for (const auto& id : ids) {
    auto installed = call_bundle_shim(id, shim.installed);
    if (!installed) return fail(errors::activation_failed(label, installed.error()));
    if (!*installed) continue;
    auto opened = call_bundle_shim(id, shim.open);
    if (!opened) return fail(errors::activation_failed(label, opened.error()));
    if (*opened) return FocusOutcome{id};
    return fail(errors::activation_failed(label, "NSWorkspace could not open application " + id));
  }
  return fail(errors::not_installed(label, ids.front()));
}

FocusResult<FocusOutcome> frontmost_matches(const DesktopServices& s, const DesktopAppIdentity& identity) {
  const std::string label = target_label(identity);
  const auto ids = non_empty_values(identity.macos_bundle_ids);
  if (ids.empty()) return fail(errors::missing_identity(kPlatform, label));
  auto front = focus::current_app(s);
  if (!front) return fail(front.error());
  const std::string actual = front->bundle_id.value_or("unknown");
  const Entries shim = entries_over(s);
  for (const auto& id : ids) {
    auto installed = call_bundle_shim(id, shim.installed);
    if (!installed) return fail(errors::activation_failed(label, installed.error()));
    if (!*installed) continue;
    auto running = call_bundle_shim(id, shim.running);
    if (!running) return fail(errors::activation_failed(label, running.error()));
    if (!*running) return fail(errors::not_running(label, id));
    if (id == actual) return FocusOutcome{id};
  }
  // Second pass: errors no longer matter, only whether any identifier is installed.
  const bool any_installed = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    auto installed = call_bundle_shim(id, shim.installed);
    return installed && *installed;
  });
  if (!any_installed) return fail(errors::not_installed(label, ids.front()));
  std::string expected;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) expected += " | ";
    expected += ids[i];
  }
  return fail(errors::frontmost_mismatch(expected, actual));
}

}  // namespace murmex_desktop::activation
