// Keyflow checks and macro text rendering.
#include "app_lib/keyflows/validation.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "app_lib/keyflows/platform.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/url.h"
#include "murmex_desktop/system_input.h"

namespace app_lib::keyflows::validation {
namespace {

constexpr std::uint64_t kMaxDurationMs = 30000;

constexpr std::string_view kTokens[] = {"{{date}}", "{{time}}", "{{datetime}}", "{{clipboard}}"};

base::Status fail(std::string message) { return std::unexpected(std::move(message)); }

base::Status timeout_in_range(std::uint64_t ms, std::string_view label) {
  if (ms == 0) return fail(std::string(label) + " must be greater than 0ms");
  if (ms > kMaxDurationMs) return fail(std::string(label) + " must be 30000ms or less");
  return {};
}
base::Status wait_in_range(std::uint64_t ms, std::string_view label) {
  if (ms > kMaxDurationMs) return fail(std::string(label) + " must be 30000ms or less");
  return {};
}

// Required, at most `limit` scalars ("<label> must be N characters or less"), tokens.
base::Status step_text(std::string_view text, std::string_view label, std::size_t limit) {
  if (base::text::is_blank(text)) return fail(std::string(label) + " is required");
  if (base::text::scalar_count(text) > limit) {
    return fail(std::string(label) + " must be " + std::to_string(limit) + " characters or less");
  }
  return validate_macro_variable_tokens(text, label);
}

base::Status keywords_not_blank(const std::vector<std::string>& keywords, std::string_view message) {
  for (const auto& k : keywords) {
    if (base::text::is_blank(k)) return fail(std::string(message));
  }
  return {};
}

base::Status rendered_length(std::string_view text, std::size_t limit, std::string_view kind) {
  if (base::text::scalar_count(text) > limit) {
    return fail(std::string(kind) + " rendered text must be " + std::to_string(limit) + " characters or less");
  }
  return {};
}

// The key of the balance rule: trimmed, ASCII letters upper-cased.
std::string balance_key(std::string_view key) { return base::text::to_ascii_upper(base::text::trim(key)); }

base::Status check_step(const KeyflowStep& step, bool nested) {
  using base::text::is_blank;
  return std::visit(
      [nested](const auto& s) -> base::Status {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, WakeApp>) {
          if (auto ok = validate_app_identity(s.app); !ok) return ok;
          if (auto ok = timeout_in_range(s.timeout_ms, "wake_app timeout"); !ok) return ok;
          if (s.wait_ms) return wait_in_range(*s.wait_ms, "wake_app wait");
          return {};
        } else if constexpr (std::is_same_v<S, VerifyFrontmost>) {
          if (auto ok = validate_app_identity(s.app); !ok) return ok;
          if (auto ok = timeout_in_range(s.timeout_ms, "verify_frontmost timeout"); !ok) return ok;
          return keywords_not_blank(s.title_keywords, "verify_frontmost title keywords cannot be empty");
        } else if constexpr (std::is_same_v<S, SendSystemHotkey>) {
          if (s.app) {
            if (auto ok = validate_app_identity(*s.app); !ok) return ok;
          }
          if (auto normal = shortcut::system_input::normalize_system_hotkey(s.shortcut); !normal) {
            return fail(normal.error());
          }
          if (auto ok = timeout_in_range(s.timeout_ms, "send_system_hotkey timeout"); !ok) return ok;
          return wait_in_range(s.debounce_ms, "send_system_hotkey debounce");
        } else if constexpr (std::is_same_v<S, KeyEvent>) {
          if (auto normal = shortcut::system_input::normalize_system_key(s.key); !normal) {
            return fail("key_event key is invalid: " + normal.error());
          }
          return {};
        } else if constexpr (std::is_same_v<S, EnsureInputMethod>) {
          if (is_blank(s.input_source_id)) return fail("inputSourceId is required");
          if (auto ok = timeout_in_range(s.timeout_ms, "ensure_input_method timeout"); !ok) return ok;
          if (s.wait_ms) return wait_in_range(*s.wait_ms, "ensure_input_method wait");
          return {};
        } else if constexpr (std::is_same_v<S, Wait>) {
          return wait_in_range(s.millis, "wait");
        } else if constexpr (std::is_same_v<S, Comment>) {
          if (base::text::scalar_count(s.text) > 500) return fail("comment text must be 500 characters or less");
          return {};
        } else if constexpr (std::is_same_v<S, TypeText>) {
          return step_text(s.text, "type_text text", 4000);
        } else if constexpr (std::is_same_v<S, DeliveryTextPrefix>) {
          return step_text(s.text, "delivery_text_prefix text", 4000);
        } else if constexpr (std::is_same_v<S, DeliveryTextSuffix>) {
          return step_text(s.text, "delivery_text_suffix text", 4000);
        } else if constexpr (std::is_same_v<S, OpenUrl>) {
          if (auto ok = step_text(s.url, "open_url url", 2048); !ok) return ok;
          if (s.url.find("{{") == std::string::npos) return validate_open_url_rendered(s.url);
          return {};
        } else if constexpr (std::is_same_v<S, ClipboardText>) {
          return step_text(s.text, "clipboard_text text", 8000);
        } else if constexpr (std::is_same_v<S, Screenshot>) {
          return {};
        } else if constexpr (std::is_same_v<S, MouseClick>) {
          if (s.clicks < 1 || s.clicks > 10) return fail("mouse_click clicks must be between 1 and 10");
          return {};
        } else if constexpr (std::is_same_v<S, MouseScroll>) {
          if (s.amount == 0 || s.amount < -100 || s.amount > 100) {
            return fail("mouse_scroll amount must be between -100 and 100, excluding 0");
          }
          return {};
        } else if constexpr (std::is_same_v<S, Repeat>) {
          if (s.count < 2 || s.count > 20) return fail("repeat count must be between 2 and 20");
          if (s.steps.empty()) return fail("repeat steps must include at least one step");
          if (nested) return fail("repeat nesting depth must be 1 or less");
          return validate_keyflow_steps(s.steps, true);
        } else {
          static_assert(std::is_same_v<S, IfFrontmost>);
          if (auto ok = validate_app_identity(s.app); !ok) return ok;
          if (auto ok = timeout_in_range(s.timeout_ms, "if_frontmost timeout"); !ok) return ok;
          if (auto ok = keywords_not_blank(s.title_keywords, "if_frontmost title keywords cannot be empty"); !ok) {
            return ok;
          }
          if (s.then_steps.empty() && s.else_steps.empty()) return fail("if_frontmost must include at least one branch step");
          if (nested) return fail("if_frontmost nesting depth must be 1 or less");
          if (auto ok = validate_keyflow_steps(s.then_steps, true); !ok) return ok;
          return validate_keyflow_steps(s.else_steps, true);
        }
      },
      step.kind);
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

void replace_all(std::string& text, std::string_view token, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + token.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

base::Result<std::string> require_text(std::string_view text, std::string_view label) {
  const auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string(label) + " is required");
  return std::string(trimmed);
}

base::Status validate_app_identity(const ShortcutAppTarget& app) {
  for (const auto* field : {&app.macos_bundle_id, &app.macos_app_name, &app.windows_exe,
                            &app.windows_app_user_model_id, &app.display_name}) {
    if (*field && !base::text::is_blank(**field)) return {};
  }
  return fail("Keyflow app step requires an app identity");
}

base::Status validate_keyflow_record(const Keyflow& keyflow) {
  if (base::text::is_blank(keyflow.id)) return fail("id is required");
  if (base::text::is_blank(keyflow.name)) return fail("name is required");
  if (keyflow.logo_id && base::text::is_blank(*keyflow.logo_id)) return fail("logoId is required");
  if (keyflow.steps.empty()) return fail("Keyflow must include at least one step");
  if (auto ok = validate_keyflow_steps(keyflow.steps, false); !ok) return ok;
  if (auto ok = validate_key_event_balance(keyflow.steps); !ok) return ok;
  auto count = expanded_keyflow_step_count(keyflow.steps);
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxExpandedSteps) return fail(std::string(kTooManySteps));
  return {};
}

base::Status validate_keyflow_steps(std::span<const KeyflowStep> steps, bool nested) {
  for (const auto& step : steps) {
    if (auto ok = check_step(step, nested); !ok) return ok;
  }
  return {};
}

base::Status validate_key_event_balance(std::span<const KeyflowStep> steps) {
  std::map<std::string, std::uint64_t> open;  // ordered: the first open key in byte order
  for (const auto& step : steps) {
    if (const auto* repeat = step.get_if<Repeat>()) {
      if (auto ok = validate_key_event_balance(repeat->steps); !ok) return ok;
    } else if (const auto* branch = step.get_if<IfFrontmost>()) {
      if (auto ok = validate_key_event_balance(branch->then_steps); !ok) return ok;
      if (auto ok = validate_key_event_balance(branch->else_steps); !ok) return ok;
    } else if (const auto* key = step.get_if<KeyEvent>()) {
      std::string k = balance_key(key->key);
      if (key->event == KeyflowKeyEvent::Down) {
        ++open[std::move(k)];
      } else if (key->event == KeyflowKeyEvent::Up) {
        auto it = open.find(k);
        if (it == open.end()) return fail("key_event up without matching down: " + k);
        if (--it->second == 0) open.erase(it);
      }
    }
  }
  if (!open.empty()) return fail("key_event down must be released before macro ends: " + open.begin()->first);
  return {};
}

base::Result<std::uint64_t> expanded_keyflow_step_count(std::span<const KeyflowStep> steps) {
  const auto overflow = [] { return std::unexpected(std::string("Keyflow expanded steps overflowed")); };
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    std::uint64_t here = 1;
    if (const auto* repeat = step.get_if<Repeat>()) {
      auto inner = expanded_keyflow_step_count(repeat->steps);
      if (!inner) return inner;
      auto product = checked_mul(repeat->count, *inner);
      if (!product) return overflow();
      here = *product;
    } else if (const auto* branch = step.get_if<IfFrontmost>()) {
      auto then_count = expanded_keyflow_step_count(branch->then_steps);
      if (!then_count) return then_count;
      auto else_count = expanded_keyflow_step_count(branch->else_steps);
      if (!else_count) return else_count;
      here = std::max(*then_count, *else_count);
    }
    auto sum = checked_add(total, here);
    if (!sum) return overflow();
    total = *sum;
  }
  return total;
}

base::Status validate_macro_variable_tokens(std::string_view text, std::string_view label) {
  std::size_t from = 0;
  while (true) {
    const auto open = text.find("{{", from);
    if (open == std::string_view::npos) return {};
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(std::string(label) + " variable token is not closed");
    const std::string_view token = text.substr(open, close + 2 - open);
    if (std::find(std::begin(kTokens), std::end(kTokens), token) == std::end(kTokens)) {
      return fail(std::string(label) + " variable token is not supported: " + std::string(token));
    }
    from = close + 2;
  }
}

base::Status validate_type_text_rendered(std::string_view text) { return rendered_length(text, 4000, "type_text"); }
base::Status validate_clipboard_text_rendered(std::string_view text) {
  return rendered_length(text, 8000, "clipboard_text");
}
base::Status validate_delivery_text_prefix_rendered(std::string_view text) {
  return rendered_length(text, 4000, "delivery_text_prefix");
}
base::Status validate_delivery_text_suffix_rendered(std::string_view text) {
  return rendered_length(text, 4000, "delivery_text_suffix");
}

base::Status validate_open_url_rendered(std::string_view url) {
  // A malformed URL is invalid whatever its scheme; a well-formed one must be ours.
  const auto scheme = base::url::absolute_url_scheme(base::text::trim(url));
  if (!scheme) return fail("open_url url is invalid");
  if (*scheme != "https" && *scheme != "http" && *scheme != "mailto" && *scheme != "tel") {
    return fail("open_url scheme is not supported: " + *scheme);
  }
  return {};
}

base::Result<std::string> render_macro_text_template(std::string_view text, const MacroTextSource& source) {
  if (auto ok = validate_macro_variable_tokens(text, "macro text"); !ok) return std::unexpected(ok.error());
  std::string out(text);
  if (out.find("{{") == std::string::npos) return out;
  const auto local = std::chrono::floor<std::chrono::minutes>(source.now) + source.utc_offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const auto minutes = (local - day).count();
  char date[32];
  char time[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  replace_all(out, "{{date}}", date);
  replace_all(out, "{{time}}", time);
  replace_all(out, "{{datetime}}", std::string(date) + " " + time);
  if (out.find("{{clipboard}}") != std::string::npos) {
    auto clipboard = source.read_clipboard ? source.read_clipboard()
                                           : base::Result<std::string>(std::unexpected(std::string("no clipboard")));
    if (!clipboard) return std::unexpected(clipboard.error());
    replace_all(out, "{{clipboard}}", *clipboard);
  }
  return out;
}

base::Result<std::string> render_macro_text_template(const AppHandle& app, std::string_view text) {
  auto services = keyflow_services(app);
  MacroTextSource source;
  source.now = app.runtime().clock().system_now();
  source.utc_offset = services->local_zone ? services->local_zone(source.now) : system_local_zone()(source.now);
  source.read_clipboard = [&app, services]() -> base::Result<std::string> {
    return run_on_main_thread_sync(app, "Read clipboard text",
                                   [services] { return platform::get_clipboard_text(*services->clipboard); });
  };
  return render_macro_text_template(text, source);
}

}  // namespace app_lib::keyflows::validation
