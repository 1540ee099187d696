// Keyflow records: the user's key-triggered macros ("Smart Keys") and the built-ins of
// the Smart Key Library, their 17 step kinds, the enumerations steps use and the one
// JSON form shared by the settings key, the library text and the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::keyflows {

using shortcut::ShortcutAppTarget;
using shortcut::SystemHotkeyBehavior;

enum class KeyflowKeyEvent : std::uint8_t { Tap, Down, Up };
enum class KeyflowMouseButton : std::uint8_t { Left, Middle, Right };
enum class KeyflowMouseAxis : std::uint8_t { Vertical, Horizontal };
// What a type_text step does when its keyflow prepares a voice action.
enum class KeyflowTypeTextVoicePreflight : std::uint8_t { TypeImmediately, Skip };

struct KeyflowStep;

// The step kinds, in declaration order; member initialisers are the defaults of
// absent keys. Durations are milliseconds.
struct WakeApp {
  ShortcutAppTarget app;
  std::uint64_t timeout_ms = 5000;
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const WakeApp&, const WakeApp&) = default;
};
struct VerifyFrontmost {
  ShortcutAppTarget app;
  std::vector<std::string> title_keywords;
  std::uint64_t timeout_ms = 1500;
  friend bool operator==(const VerifyFrontmost&, const VerifyFrontmost&) = default;
};
struct SendSystemHotkey {
  std::optional<ShortcutAppTarget> app;
  SystemHotkeyBehavior behavior = SystemHotkeyBehavior::SinglePress;
  std::string shortcut;
  std::uint64_t timeout_ms = 1000;
  bool wait_for_trigger_release = true;
  std::uint64_t debounce_ms = 120;
  friend bool operator==(const SendSystemHotkey&, const SendSystemHotkey&) = default;
};
struct KeyEvent {
  std::string key;
  KeyflowKeyEvent event = KeyflowKeyEvent::Tap;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
struct EnsureInputMethod {
  std::string input_source_id;
  std::optional<std::string> display_name;
  std::uint64_t timeout_ms = 2000;
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const EnsureInputMethod&, const EnsureInputMethod&) = default;
};
struct Wait {
  std::uint64_t millis = 0;
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct Comment {
  std::string text;
  friend bool operator==(const Comment&, const Comment&) = default;
};
struct TypeText {
  std::string text;
  KeyflowTypeTextVoicePreflight voice_preflight = KeyflowTypeTextVoicePreflight::TypeImmediately;
  friend bool operator==(const TypeText&, const TypeText&) = default;
};
struct DeliveryTextPrefix {
  std::string text;
  friend bool operator==(const DeliveryTextPrefix&, const DeliveryTextPrefix&) = default;
};
struct DeliveryTextSuffix {
  std::string text;
  friend bool operator==(const DeliveryTextSuffix&, const DeliveryTextSuffix&) = default;
};
struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct ClipboardText {
  std::string text;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct Screenshot {
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct MouseClick {
  KeyflowMouseButton button = KeyflowMouseButton::Left;
  std::uint8_t clicks = 0;
  friend bool operator==(const MouseClick&, const MouseClick&) = default;
};
struct MouseScroll {
  KeyflowMouseAxis axis = KeyflowMouseAxis::Vertical;
  std::int32_t amount = 0;
  friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};
struct Repeat {
  std::uint8_t count = 0;
  std::vector<KeyflowStep> steps;
  bool operator==(const Repeat&) const;
};
struct IfFrontmost {
  ShortcutAppTarget app;
  std::vector<std::string> title_keywords;
  std::uint64_t timeout_ms = 250;
  std::vector<KeyflowStep> then_steps;
  std::vector<KeyflowStep> else_steps;
  bool operator==(const IfFrontmost&) const;
};

using KeyflowStepKind =
    std::variant<WakeApp, VerifyFrontmost, SendSystemHotkey, KeyEvent, EnsureInputMethod, Wait, Comment, TypeText,
                 DeliveryTextPrefix, DeliveryTextSuffix, OpenUrl, ClipboardText, Screenshot, MouseClick, MouseScroll,
                 Repeat, IfFrontmost>;

// One step: the tagged union of the 17 kinds, written {"type": "<tag>", ...fields}.
// Equality compares the kind and every field, nested step lists element by element.
struct KeyflowStep {
  KeyflowStepKind kind;

  KeyflowStep() = default;
  template <class S>
    requires std::is_constructible_v<KeyflowStepKind, S&&> && (!std::is_same_v<std::remove_cvref_t<S>, KeyflowStep>)
  KeyflowStep(S&& step) : kind(std::forward<S>(step)) {}  // NOLINT: a step of any kind is a step

  // The kind's tag ("key_event").
  [[nodiscard]] std::string_view type_name() const noexcept;
  template <class S>
  [[nodiscard]] const S* get_if() const noexcept {
    return std::get_if<S>(&kind);
  }

  friend bool operator==(const KeyflowStep&, const KeyflowStep&) = default;
};

inline bool Repeat::operator==(const Repeat&) const = default;
inline bool IfFrontmost::operator==(const IfFrontmost&) const = default;

// One keyflow. Timestamps are milliseconds since the Unix epoch (0 for built-ins).
struct Keyflow {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> logo_id;
  std::vector<std::string> library_categories;
  bool built_in = false;
  std::vector<KeyflowStep> steps;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const Keyflow&, const Keyflow&) = default;
};

// The tags of the 17 kinds, in declaration order.
[[nodiscard]] std::span<const std::string_view> keyflow_step_type_names() noexcept;

// JSON declarations. Reading goes through base::json::decode / decode_value (a
// Keyflow, a KeyflowStep or a list of either), writing through base::json::encode /
// encode_value; the reader's messages name the key ("missing field `steps`").
constexpr auto json_enum(base::json::Tag<KeyflowKeyEvent>) {
  using namespace base::json;
  return enumeration<KeyflowKeyEvent>("KeyflowKeyEvent", enumerator(KeyflowKeyEvent::Tap, "tap"),
                                      enumerator(KeyflowKeyEvent::Down, "down"), enumerator(KeyflowKeyEvent::Up, "up"));
}
constexpr auto json_enum(base::json::Tag<KeyflowMouseButton>) {
  using namespace base::json;
  return enumeration<KeyflowMouseButton>("KeyflowMouseButton", enumerator(KeyflowMouseButton::Left, "left"),
                                         enumerator(KeyflowMouseButton::Middle, "middle"),
                                         enumerator(KeyflowMouseButton::Right, "right"));
}
constexpr auto json_enum(base::json::Tag<KeyflowMouseAxis>) {
  using namespace base::json;
  return enumeration<KeyflowMouseAxis>("KeyflowMouseAxis", enumerator(KeyflowMouseAxis::Vertical, "vertical"),
                                       enumerator(KeyflowMouseAxis::Horizontal, "horizontal"));
}
constexpr auto json_enum(base::json::Tag<KeyflowTypeTextVoicePreflight>) {
  using namespace base::json;
  return enumeration<KeyflowTypeTextVoicePreflight>(
      "KeyflowTypeTextVoicePreflight", enumerator(KeyflowTypeTextVoicePreflight::TypeImmediately, "type_immediately"),
      enumerator(KeyflowTypeTextVoicePreflight::Skip, "skip"));
}
constexpr auto json_record(base::json::Tag<WakeApp>) {
  using namespace base::json;
  return record<WakeApp>("WakeApp", field("app", &WakeApp::app), field("timeoutMs", &WakeApp::timeout_ms).defaulted(),
                         field("waitMs", &WakeApp::wait_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<VerifyFrontmost>) {
  using namespace base::json;
  using T = VerifyFrontmost;
  return record<T>("VerifyFrontmost", field("app", &T::app), field("titleKeywords", &T::title_keywords).defaulted(),
                   field("timeoutMs", &T::timeout_ms).defaulted());
}
constexpr auto json_record(base::json::Tag<SendSystemHotkey>) {
  using namespace base::json;
  using T = SendSystemHotkey;
  return record<T>("SendSystemHotkey", field("app", &T::app).skip_if_none(),
                   field("behavior", &T::behavior).defaulted().skip_if_default(), field("shortcut", &T::shortcut),
                   field("timeoutMs", &T::timeout_ms).defaulted(),
                   field("waitForTriggerRelease", &T::wait_for_trigger_release).defaulted(),
                   field("debounceMs", &T::debounce_ms).defaulted());
}
constexpr auto json_record(base::json::Tag<KeyEvent>) {
  using namespace base::json;
  return record<KeyEvent>("KeyEvent", field("key", &KeyEvent::key), field("event", &KeyEvent::event));
}
constexpr auto json_record(base::json::Tag<EnsureInputMethod>) {
  using namespace base::json;
  using T = EnsureInputMethod;
  return record<T>("EnsureInputMethod", field("inputSourceId", &T::input_source_id),
                   field("displayName", &T::display_name).skip_if_none(),
                   field("timeoutMs", &T::timeout_ms).defaulted(), field("waitMs", &T::wait_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<Wait>) {
  using namespace base::json;
  return record<Wait>("Wait", field("millis", &Wait::millis));
}
constexpr auto json_record(base::json::Tag<Comment>) {
  using namespace base::json;
  return record<Comment>("Comment", field("text", &Comment::text));
}
constexpr auto json_record(base::json::Tag<TypeText>) {
  using namespace base::json;
  return record<TypeText>("TypeText", field("text", &TypeText::text),
                          field("voicePreflight", &TypeText::voice_preflight).defaulted().skip_if_default());
}
constexpr auto json_record(base::json::Tag<DeliveryTextPrefix>) {
  using namespace base::json;
  return record<DeliveryTextPrefix>("DeliveryTextPrefix", field("text", &DeliveryTextPrefix::text));
}
constexpr auto json_record(base::json::Tag<DeliveryTextSuffix>) {
  using namespace base::json;
  return record<DeliveryTextSuffix>("DeliveryTextSuffix", field("text", &DeliveryTextSuffix::text));
}
constexpr auto json_record(base::json::Tag<OpenUrl>) {
  using namespace base::json;
  return record<OpenUrl>("OpenUrl", field("url", &OpenUrl::url));
}
constexpr auto json_record(base::json::Tag<ClipboardText>) {
  using namespace base::json;
  return record<ClipboardText>("ClipboardText", field("text", &ClipboardText::text));
}
constexpr auto json_record(base::json::Tag<MouseClick>) {
  using namespace base::json;
  return record<MouseClick>("MouseClick", field("button", &MouseClick::button), field("clicks", &MouseClick::clicks));
}
constexpr auto json_record(base::json::Tag<MouseScroll>) {
  using namespace base::json;
  return record<MouseScroll>("MouseScroll", field("axis", &MouseScroll::axis), field("amount", &MouseScroll::amount));
}
constexpr auto json_record(base::json::Tag<Repeat>) {
  using namespace base::json;
  return record<Repeat>("Repeat", field("count", &Repeat::count), field("steps", &Repeat::steps));
}
constexpr auto json_record(base::json::Tag<IfFrontmost>) {
  using namespace base::json;
  using T = IfFrontmost;
  return record<T>("IfFrontmost", field("app", &T::app), field("titleKeywords", &T::title_keywords).defaulted(),
                   field("timeoutMs", &T::timeout_ms).defaulted(), field("thenSteps", &T::then_steps),
                   field("elseSteps", &T::else_steps).defaulted());
}
constexpr auto json_union(base::json::Tag<KeyflowStepKind>) {
  using namespace base::json;
  return internally_tagged<KeyflowStepKind>(
      "KeyflowStep", "type", alternative("wake_app"), alternative("verify_frontmost"),
      alternative("send_system_hotkey"), alternative("key_event"), alternative("ensure_input_method"),
      alternative("wait"), alternative("comment"), alternative("type_text"), alternative("delivery_text_prefix"),
      alternative("delivery_text_suffix"), alternative("open_url"), alternative("clipboard_text"),
      alternative("screenshot").unit(), alternative("mouse_click"), alternative("mouse_scroll"), alternative("repeat"),
      alternative("if_frontmost"));
}
// A step reads and writes as its kind (the wrapper only lets step lists nest).
[[nodiscard]] base::Result<KeyflowStep> json_decode(base::json::Tag<KeyflowStep>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const KeyflowStep& step);
constexpr auto json_record(base::json::Tag<Keyflow>) {
  using namespace base::json;
  using T = Keyflow;
  return record<T>("Keyflow", field("id", &T::id), field("name", &T::name),
                   field("description", &T::description).defaulted(), field("logoId", &T::logo_id).skip_if_none(),
                   field("libraryCategories", &T::library_categories).defaulted().skip_if_default(),
                   field("builtIn", &T::built_in).defaulted().skip_if_default(), field("steps", &T::steps),
                   field("createdAtMs", &T::created_at_ms), field("updatedAtMs", &T::updated_at_ms));
}

}  // namespace app_lib::keyflows
