// Carrier identity, wake and front-window checks; iTerm2 sessions and Terminal.app tabs.
#include "murmex_text_injection/platform.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "base/text.h"
#include "platform/terminal_scripting.h"
#include "runner.h"

namespace murmex_text_injection::platform {
namespace {

constexpr std::string_view kNoDesktopFocus = "desktop focus layer is not set up";

constexpr int kMaxChecks = 10;
constexpr std::chrono::milliseconds kCheckPause{100};
constexpr std::string_view kITerm2 = "com.googlecode.iterm2";
constexpr std::string_view kTerminalApp = "com.apple.Terminal";

::platform::TerminalScripting& scripting(const Host& host) {
  return host.scripting != nullptr ? *host.scripting : ::platform::system_terminal_scripting();
}

std::vector<std::string> listed(const std::optional<std::string>& value) {
  if (auto v = detail::non_blank(value)) return {*v};
  return {};
}

bool stops_retrying(std::string_view error) {
  for (const std::string_view text : {" is not installed", " is not running", "Desktop app focus is unsupported",
                                      " has no "}) {
    if (error.find(text) != std::string_view::npos) return true;
  }
  return false;
}

// Unicode lower case through the C.UTF-8 locale (ASCII only when it is missing).
std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size() || !base::text::is_valid_utf8(text.substr(i, len))) {
      out += text[i++];
      continue;
    }
    char32_t c = len == 1 ? byte : len == 2 ? (byte & 0x1F) : len == 3 ? (byte & 0x0F) : (byte & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    char32_t lower = c;
    if (utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c < 0x80) {
      lower = static_cast<char32_t>(base::text::ascii_lower(static_cast<char>(c)));
    }
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += len;
  }
  return out;
}

// w{digits}t{digits}p{digits}
bool is_location_prefix(std::string_view s) {
  for (const char letter : {'w', 't', 'p'}) {
    if (s.empty() || s.front() != letter) return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The names a carrier known by its macOS bundle id has on Linux: its X11 class, Wayland
// app id and desktop-entry id (matched like bundle ids), and its executable.
struct LinuxNames {
  std::string_view macos_bundle_id;
  std::string_view desktop_id;
  std::string_view executable;
};
constexpr std::array<LinuxNames, 1> kLinuxNames{{
    {"com.github.wez.wezterm", "org.wezfurlong.wezterm", "wezterm-gui"},
}};

void add_linux_names(DesktopAppIdentity& identity) {
  for (const auto& names : kLinuxNames) {
    if (std::find(identity.macos_bundle_ids.begin(), identity.macos_bundle_ids.end(), names.macos_bundle_id) ==
        identity.macos_bundle_ids.end()) {
      continue;
    }
    identity.macos_bundle_ids.emplace_back(names.desktop_id);
    identity.windows_exes.emplace_back(names.executable);
  }
}

}  // namespace

DesktopAppIdentity desktop_focus_target(const types::TuiCarrierApp& carrier) {
  std::string display = "Target app";
  for (const auto* value : {&carrier.display_name, &carrier.macos_app_name, &carrier.windows_exe,
                            &carrier.macos_bundle_id}) {
    if (auto v = detail::non_blank(*value)) {
      display = *v;
      break;
    }
  }
  DesktopAppIdentity identity{.macos_bundle_ids = listed(carrier.macos_bundle_id),
                              .macos_app_names = listed(carrier.macos_app_name),
                              .windows_exes = listed(carrier.windows_exe),
                              .windows_app_user_model_ids = listed(carrier.windows_app_user_model_id),
                              .display_name = display};
  add_linux_names(identity);
  return identity;
}

base::Status wake_carrier_app(const types::TuiCarrierApp& carrier, const Host& host) {
  if (host.desktop == nullptr) return base::fail(std::string(kNoDesktopFocus));
  return host.desktop->activate_app(desktop_focus_target(carrier));
}

base::Status platform_verify_frontmost(const types::TuiCarrierApp& carrier,
                                       const std::vector<std::string>& title_keywords, const Host& host) {
  if (host.desktop == nullptr) return base::fail(std::string(kNoDesktopFocus));
  if (auto front = host.desktop->frontmost_matches(desktop_focus_target(carrier)); !front) return front;
  if (title_keywords.empty()) return {};
  // The desktop layer's title of the front window (X11 _NET_WM_NAME or WM_NAME, the
  // Wayland toplevel's title); no helper program runs.
  auto front_title = host.desktop->front_window_title();
  if (!front_title) return std::unexpected(front_title.error());
  const std::string title(base::text::trim(*front_title));
  const std::string lower_title = unicode_lower(title);
  for (const auto& keyword : title_keywords) {
    if (lower_title.find(unicode_lower(keyword)) != std::string::npos) return {};
  }
  return std::unexpected("Front window title did not match target: " + title);
}

base::Status verify_frontmost_terminal(const types::TuiCarrierApp& carrier,
                                       const std::vector<std::string>& title_keywords, const Host& host) {
  base::Status last;
  for (int check = 1; check <= kMaxChecks; ++check) {
    last = platform_verify_frontmost(carrier, title_keywords, host);
    if (last || stops_retrying(last.error())) return last;
    if (check < kMaxChecks) host.clock->sleep_for(kCheckPause);
  }
  return last;
}

base::Status verify_frontmost_terminal_with_timeout(const types::TuiCarrierApp& carrier,
                                                    const std::vector<std::string>& title_keywords,
                                                    std::uint64_t limit_ms, const Host& host) {
  const auto start = host.clock->now();
  const auto limit = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(limit_ms, static_cast<std::uint64_t>(INT64_MAX / 1000000))));
  base::Status last;
  for (int check = 1;; ++check) {
    last = platform_verify_frontmost(carrier, title_keywords, host);
    if (last || stops_retrying(last.error())) return last;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(host.clock->now() - start);
    if (elapsed >= limit || check >= kMaxChecks) return last;
    host.clock->sleep_for(std::min(kCheckPause, limit - elapsed));
  }
}

base::Result<std::string> activate_iterm2_session(std::string_view identity, const Host& host) {
  std::string_view candidate = base::text::trim(identity);
  if (const auto colon = candidate.find(':'); colon != std::string_view::npos) {
    if (!is_location_prefix(candidate.substr(0, colon))) {
      return std::unexpected(std::string("iTerm2 session identity has an invalid location prefix"));
    }
    candidate.remove_prefix(colon + 1);
  }
  if (!is_guid(candidate)) return std::unexpected(std::string("iTerm2 session identity is not a valid session GUID"));
  const std::string guid = base::text::to_ascii_upper(candidate);
  if (auto activated = macos::iterm2::activate_iterm2_session(guid, host); !activated) {
    return std::unexpected(activated.error());
  }
  return guid;
}

namespace macos {
namespace iterm2 {

bool session_guid_matches(const std::optional<std::string>& session_id, std::string_view guid) {
  return session_id && *session_id == guid;
}

base::Status activate_iterm2_session(std::string_view guid, const Host& host) {
  auto& sb = scripting(host);
  if (!sb.has_application(kITerm2)) return std::unexpected(std::string("iTerm2 ScriptingBridge application is unavailable"));
  const std::size_t windows = sb.window_count(kITerm2);
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t tabs = sb.tab_count(kITerm2, w);
    for (std::size_t t = 0; t < tabs; ++t) {
      const std::size_t sessions = sb.session_count(kITerm2, w, t);
      for (std::size_t s = 0; s < sessions; ++s) {
        if (!session_guid_matches(sb.session_id(kITerm2, w, t, s), guid)) continue;
        sb.select_window(kITerm2, w);
        sb.select_tab(kITerm2, w, t);
        sb.select_session(kITerm2, w, t, s);
        sb.activate_application(kITerm2);
        for (int check = 0; check < 5; ++check) {
          if (session_guid_matches(sb.current_session_id(kITerm2, w, t), guid)) return {};
          host.clock->sleep_for(std::chrono::milliseconds(50));
        }
        return std::unexpected("iTerm2 did not select requested session " + std::string(guid));
      }
    }
  }
  return std::unexpected("iTerm2 session is no longer available: " + std::string(guid));
}

}  // namespace iterm2

base::Status activate_terminal_app_location(std::optional<std::uint32_t> process_id,
                                            const std::optional<std::string>& tty, const Host& host) {
  auto& sb = scripting(host);
  if (auto wanted = detail::non_blank(tty); wanted && sb.has_application(kTerminalApp)) {
    const std::string target = detail::normalize_tty(*wanted);
    const std::size_t windows = sb.window_count(kTerminalApp);
    for (std::size_t w = 0; w < windows; ++w) {
      const std::size_t tabs = sb.tab_count(kTerminalApp, w);
      for (std::size_t t = 0; t < tabs; ++t) {
        const auto tab_tty = sb.tab_tty(kTerminalApp, w, t);
        if (!tab_tty || detail::normalize_tty(*tab_tty) != target) continue;
        sb.set_selected_tab(kTerminalApp, w, t);
        sb.set_window_index(kTerminalApp, w, 1);
        (void)sb.open_application(kTerminalApp);
        return {};
      }
    }
  }
  if (!process_id) return std::unexpected(std::string("No Terminal.app process id or tty location hint"));
  std::uint32_t pid = *process_id;
  constexpr unsigned kActivateAllWindowsIgnoringOtherApps = 3;
  for (int attempt = 1;; ++attempt) {
    std::string error;
    const auto activated = sb.activate_running_application(pid, kActivateAllWindowsIgnoringOtherApps);
    if (!activated) {
      error = "No running macOS application for pid " + std::to_string(pid);
    } else if (*activated) {
      return {};
    } else {
      error = "Failed to activate macOS application pid " + std::to_string(pid);
    }
    if (attempt >= 16) return std::unexpected(error);
    auto parent = detail::run_helper("ps", {"-o", "ppid=", "-p", std::to_string(pid)}, host);
    if (!parent || !parent->success) return std::unexpected(error);
    const auto next = detail::parse_u32(parent->stdout_text);
    if (!next) return std::unexpected(error);
    pid = *next;
  }
}

}  // namespace macos
}  // namespace murmex_text_injection::platform
