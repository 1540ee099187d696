// Keyflows' desktop services, the module, and the main-thread operations on clipboard
// text and keyboard input sources.
#include "app_lib/keyflows/platform.h"

#include <algorithm>
#include <ctime>

#include "app_lib/ipc/command_table.h"
#include "app_lib/keyflows/desktop_apps.h"
#include "app_lib/run.h"
#include "app_lib/screenshot_quick_ask/clipboard_capture.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/text.h"
#include "murmex_desktop/capture.h"
#include "murmex_desktop/services.h"
#include "platform/app_bundles.h"
#include "platform/clipboard.h"
#include "platform/input_sources.h"
#include "platform/portal/screenshot.h"
#include "platform/url_opener.h"

namespace app_lib::keyflows {
namespace {

constexpr base::log::Target kPlatformLog{"app_lib::keyflows::platform"};

constexpr std::chrono::milliseconds kInputMethodPoll{50};
constexpr std::uint64_t kInputMethodLimitMs = 30000;

KeyflowServices with_defaults(KeyflowServices parts) {
  if (!parts.clipboard) parts.clipboard = ::platform::system_clipboard();
  if (!parts.input_sources) parts.input_sources = ::platform::system_input_sources();
  if (!parts.urls) parts.urls = ::platform::system_url_opener();
  const auto system = shortcut::system_input::system_input_services();
  if (!parts.input.synthesis) parts.input.synthesis = system.synthesis;
  if (!parts.input.keys) parts.input.keys = system.keys;
  if (!parts.local_zone) parts.local_zone = system_local_zone();
  if (!parts.capture_current_screen_to_clipboard) {
    parts.capture_current_screen_to_clipboard = [] {
      auto captured =
          screenshot_quick_ask::capture_current_screen_to_clipboard(murmex_desktop::capture::system_capture_services());
      if (!captured) return base::Status(std::unexpected(std::move(captured.error())));
      return base::Status{};
    };
  }
  if (!parts.capture_area_to_clipboard) {
    parts.capture_area_to_clipboard = [] {
      // The user's choosing counts against the bound: two minutes.
      auto shots = ::platform::portal::open_screenshots({.bound = std::chrono::minutes(2), .interactive = true});
      if (!shots) return base::Status(base::fail("Area screenshot", shots.error()));
      auto services = murmex_desktop::capture::system_capture_services();
      services.images = std::move(*shots);
      auto captured = screenshot_quick_ask::capture_current_screen_to_clipboard(services);
      if (!captured) return base::Status(std::unexpected(std::move(captured.error())));
      return base::Status{};
    };
  }
  if (!parts.bundles) parts.bundles = ::platform::system_bundle_reader();
  if (!parts.app_icons) parts.app_icons = ::platform::system_app_icon_renderer();
  return parts;
}

// "Some(\"id\")" or "None", as the log lines show an optional id.
std::string debug_optional(const std::optional<std::string>& id) {
  return id ? "Some(" + base::text::debug_quoted(*id) + ")" : std::string("None");
}

}  // namespace

UtcOffsetFn system_local_zone() {
  return [](std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::chrono::minutes(0);
    return std::chrono::minutes(local.tm_gmtoff / 60);
  };
}

std::shared_ptr<KeyflowServices> keyflow_services(const AppHandle& app) {
  if (auto managed = app.try_state<KeyflowServices>()) return managed;
  static const auto fallback = std::make_shared<KeyflowServices>(with_defaults({}));
  return fallback;
}

void register_keyflows_module(AppOptions& options, KeyflowServices parts) {
  options.modules.emplace_back([parts = std::move(parts)](const AppHandle& app) {
    register_keyflow_desktop_app_commands(app.state<ipc::CommandTable>());
    if (app.try_state<KeyflowServices>()) return;
    (void)app.manage(std::make_shared<KeyflowServices>(with_defaults(parts)));
  });
}

}  // namespace app_lib::keyflows

namespace app_lib::keyflows::platform {

// Only the text is read: a picture on the clipboard beside it (or alone) is never
// transferred, and no text reads as empty text.
base::Result<std::string> get_clipboard_text(::platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text) {
    kPlatformLog.debug("[Keyflow] clipboard read failed: {}", text.error());
    return base::fail("Failed to access system clipboard");
  }
  return base::text::from_utf8_lossy(text->value_or(std::string()));
}

base::Status set_clipboard_text(::platform::Clipboard& clipboard, std::string_view text) {
  if (auto written = clipboard.write_text(text); !written) {
    kPlatformLog.debug("[Keyflow] clipboard write failed: {}", written.error());
    return base::fail("Failed to set system clipboard text");
  }
  return {};
}

base::Result<std::vector<KeyflowInputMethod>> list_input_methods(::platform::InputSources& sources) {
  auto listed = sources.enabled_sources();
  if (!listed) return std::unexpected(listed.error());
  std::vector<KeyflowInputMethod> methods;
  for (const auto& source : *listed) {
    if (!source.select_capable || !source.id || base::text::is_blank(*source.id)) continue;
    methods.push_back({*source.id, source.localized_name.value_or(*source.id)});
  }
  std::stable_sort(methods.begin(), methods.end(), [](const KeyflowInputMethod& a, const KeyflowInputMethod& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  // Equal ids sort next to each other only when their names agree too; the rule keeps
  // the first of each run of equal ids.
  methods.erase(std::unique(methods.begin(), methods.end(),
                            [](const KeyflowInputMethod& a, const KeyflowInputMethod& b) { return a.id == b.id; }),
                methods.end());
  return methods;
}

base::Status ensure_input_method(::platform::InputSources& sources, base::rt::Clock& clock,
                                 std::string_view input_source_id, std::uint64_t timeout_ms) {
  const std::string id(base::text::trim(input_source_id));
  if (id.empty()) return base::fail("inputSourceId is required");
  const auto current = sources.current_source_id();
  kPlatformLog.info("[Keyflow] input_method current={} target={}", debug_optional(current), id);
  if (current == id) {
    kPlatformLog.info("[Keyflow] input_method already active target={}", id);
    return {};
  }
  auto listed = sources.enabled_sources();
  if (!listed) return std::unexpected(listed.error());
  const bool found = std::any_of(listed->begin(), listed->end(), [&](const auto& s) { return s.id == id; });
  if (!found) return base::fail("Input method not found: " + id);
  if (const std::int32_t status = sources.select_source(id); status != 0) {
    return base::fail("Failed to select input method " + id + ": status " + std::to_string(status));
  }
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kInputMethodLimitMs)));
  const auto deadline = clock.now() + limit;
  while (true) {
    if (clock.now() > deadline) {
      const auto now_current = sources.current_source_id();
      kPlatformLog.error("[Keyflow] input_method activation timed out target={} current={}", id, debug_optional(now_current));
      return base::fail("Input method did not become active: " + id);
    }
    if (sources.current_source_id() == id) {
      kPlatformLog.info("[Keyflow] input_method activated target={}", id);
      return {};
    }
    murmex_desktop::block_for(clock, kInputMethodPoll);
  }
}

}  // namespace app_lib::keyflows::platform
