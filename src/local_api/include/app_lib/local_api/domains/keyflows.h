// The keyflow procedures ("keyflows": list, create, update, delete, validate) and their
// API records: the keyflow, its 17 step kinds, the app identity and the five small
// enumerations steps use, and the four inputs. They mirror the keyflow store's records
// key for key, but every value a caller may leave out is optional here, absent or null
// on input alike and left out of the output; unknown keys are ignored at every level.
// The two sides meet only through a JSON value (convert_json). Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::keyflows {

struct KeyflowShortcutAppTarget {
  std::optional<std::string> macos_bundle_id;
  std::optional<std::string> macos_app_name;
  std::optional<std::string> windows_exe;
  std::optional<std::string> windows_app_user_model_id;
  std::optional<std::string> display_name;
  friend bool operator==(const KeyflowShortcutAppTarget&, const KeyflowShortcutAppTarget&) = default;
};

enum class SystemHotkeyBehavior : std::uint8_t { SinglePress, DoublePress };
enum class KeyflowKeyEvent : std::uint8_t { Tap, Down, Up };
enum class KeyflowMouseButton : std::uint8_t { Left, Middle, Right };
enum class KeyflowMouseAxis : std::uint8_t { Vertical, Horizontal };
enum class KeyflowTypeTextVoicePreflight : std::uint8_t { TypeImmediately, Skip };

struct KeyflowStep;

// The step kinds, in the order of the step's tag list.
struct WakeApp {
  KeyflowShortcutAppTarget app;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const WakeApp&, const WakeApp&) = default;
};
struct VerifyFrontmost {
  KeyflowShortcutAppTarget app;
  std::optional<std::vector<std::string>> title_keywords;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const VerifyFrontmost&, const VerifyFrontmost&) = default;
};
struct SendSystemHotkey {
  std::optional<KeyflowShortcutAppTarget> app;
  std::optional<SystemHotkeyBehavior> behavior;
  std::string shortcut;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> wait_for_trigger_release;
  std::optional<std::uint64_t> debounce_ms;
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
  std::optional<std::uint64_t> timeout_ms;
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
  std::optional<KeyflowTypeTextVoicePreflight> voice_preflight;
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
  KeyflowShortcutAppTarget app;
  std::optional<std::vector<std::string>> title_keywords;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<KeyflowStep> then_steps;
  std::optional<std::vector<KeyflowStep>> else_steps;
  bool operator==(const IfFrontmost&) const;
};

using KeyflowStepKind =
    std::variant<WakeApp, VerifyFrontmost, SendSystemHotkey, KeyEvent, EnsureInputMethod, Wait, Comment, TypeText,
                 DeliveryTextPrefix, DeliveryTextSuffix, OpenUrl, ClipboardText, Screenshot, MouseClick, MouseScroll,
                 Repeat, IfFrontmost>;

// One step: {"type": "<kind>", ...the kind's keys}. A wrapper, so that step lists nest.
struct KeyflowStep {
  KeyflowStepKind kind;

  KeyflowStep() = default;
  template <class S>
    requires std::is_constructible_v<KeyflowStepKind, S&&> && (!std::is_same_v<std::remove_cvref_t<S>, KeyflowStep>)
  KeyflowStep(S&& step) : kind(std::forward<S>(step)) {}  // NOLINT: a step of any kind is a step

  friend bool operator==(const KeyflowStep&, const KeyflowStep&) = default;
};
inline bool Repeat::operator==(const Repeat&) const = default;
inline bool IfFrontmost::operator==(const IfFrontmost&) const = default;

struct Keyflow {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> logo_id;
  std::optional<std::vector<std::string>> library_categories;
  std::optional<bool> built_in;
  std::vector<KeyflowStep> steps;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const Keyflow&, const Keyflow&) = default;
};

struct CreateKeyflowInput {
  std::string name;
  std::string description;
  std::optional<std::string> logo_id;
  std::vector<KeyflowStep> steps;
};
struct UpdateKeyflowInput {
  std::string keyflow_id;
  std::string name;
  std::string description;
  std::optional<std::string> logo_id;
  std::vector<KeyflowStep> steps;
};
struct DeleteKeyflowInput {
  std::string keyflow_id;
};
struct ValidateKeyflowInput {
  std::string name;
  std::vector<KeyflowStep> steps;
};

// JSON declarations; each record's name is its type description's name.
constexpr auto json_record(base::json::Tag<KeyflowShortcutAppTarget>) {
  using namespace base::json;
  using T = KeyflowShortcutAppTarget;
  return record<T>("KeyflowShortcutAppTarget", field("macosBundleId", &T::macos_bundle_id).skip_if_none(),
                   field("macosAppName", &T::macos_app_name).skip_if_none(),
                   field("windowsExe", &T::windows_exe).skip_if_none(),
                   field("windowsAppUserModelId", &T::windows_app_user_model_id).skip_if_none(),
                   field("displayName", &T::display_name).skip_if_none());
}
constexpr auto json_enum(base::json::Tag<SystemHotkeyBehavior>) {
  using namespace base::json;
  return enumeration<SystemHotkeyBehavior>("SystemHotkeyBehavior",
                                           enumerator(SystemHotkeyBehavior::SinglePress, "single_press"),
                                           enumerator(SystemHotkeyBehavior::DoublePress, "double_press"));
}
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
  using P = KeyflowTypeTextVoicePreflight;
  return enumeration<P>("KeyflowTypeTextVoicePreflight", enumerator(P::TypeImmediately, "type_immediately"),
                        enumerator(P::Skip, "skip"));
}
constexpr auto json_record(base::json::Tag<WakeApp>) {
  using namespace base::json;
  return record<WakeApp>("WakeApp", field("app", &WakeApp::app),
                         field("timeoutMs", &WakeApp::timeout_ms).skip_if_none(),
                         field("waitMs", &WakeApp::wait_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<VerifyFrontmost>) {
  using namespace base::json;
  using T = VerifyFrontmost;
  return record<T>("VerifyFrontmost", field("app", &T::app), field("titleKeywords", &T::title_keywords).skip_if_none(),
                   field("timeoutMs", &T::timeout_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<SendSystemHotkey>) {
  using namespace base::json;
  using T = SendSystemHotkey;
  return record<T>("SendSystemHotkey", field("app", &T::app).skip_if_none(),
                   field("behavior", &T::behavior).skip_if_none(), field("shortcut", &T::shortcut),
                   field("timeoutMs", &T::timeout_ms).skip_if_none(),
                   field("waitForTriggerRelease", &T::wait_for_trigger_release).skip_if_none(),
                   field("debounceMs", &T::debounce_ms).skip_if_none());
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
                   field("timeoutMs", &T::timeout_ms).skip_if_none(), field("waitMs", &T::wait_ms).skip_if_none());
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
                          field("voicePreflight", &TypeText::voice_preflight).skip_if_none());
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
  return record<T>("IfFrontmost", field("app", &T::app), field("titleKeywords", &T::title_keywords).skip_if_none(),
                   field("timeoutMs", &T::timeout_ms).skip_if_none(), field("thenSteps", &T::then_steps),
                   field("elseSteps", &T::else_steps).skip_if_none());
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
[[nodiscard]] base::Result<KeyflowStep> json_decode(base::json::Tag<KeyflowStep>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const KeyflowStep& step);
constexpr auto json_record(base::json::Tag<Keyflow>) {
  using namespace base::json;
  using T = Keyflow;
  return record<T>("Keyflow", field("id", &T::id), field("name", &T::name), field("description", &T::description),
                   field("logoId", &T::logo_id).skip_if_none(),
                   field("libraryCategories", &T::library_categories).skip_if_none(),
                   field("builtIn", &T::built_in).skip_if_none(), field("steps", &T::steps),
                   field("createdAtMs", &T::created_at_ms), field("updatedAtMs", &T::updated_at_ms));
}
constexpr auto json_record(base::json::Tag<CreateKeyflowInput>) {
  using namespace base::json;
  using T = CreateKeyflowInput;
  return record<T>("CreateKeyflowInput", field("name", &T::name), field("description", &T::description),
                   field("logoId", &T::logo_id).skip_if_none(), field("steps", &T::steps));
}
constexpr auto json_record(base::json::Tag<UpdateKeyflowInput>) {
  using namespace base::json;
  using T = UpdateKeyflowInput;
  return record<T>("UpdateKeyflowInput", field("keyflowId", &T::keyflow_id), field("name", &T::name),
                   field("description", &T::description), field("logoId", &T::logo_id).skip_if_none(),
                   field("steps", &T::steps));
}
constexpr auto json_record(base::json::Tag<DeleteKeyflowInput>) {
  using namespace base::json;
  return record<DeleteKeyflowInput>("DeleteKeyflowInput", field("keyflowId", &DeleteKeyflowInput::keyflow_id));
}
constexpr auto json_record(base::json::Tag<ValidateKeyflowInput>) {
  using namespace base::json;
  using T = ValidateKeyflowInput;
  return record<T>("ValidateKeyflowInput", field("name", &T::name), field("steps", &T::steps));
}

// Writes `source` to a JSON value and reads a `Target` from it; the one bridge between
// these records and the keyflow store's. Error: "deserialize Keyflow API value: " and
// the reader's message (writing cannot fail with this codec, so the "serialize Keyflow
// API value: " case never arises).
template <class Target, class Source>
[[nodiscard]] base::Result<Target> convert_json(Source source) {
  const base::json::Value value = base::json::encode_value(source);
  auto read = base::json::decode_value<Target>(value);
  if (!read) return base::fail("deserialize Keyflow API value", read.error());
  return std::move(*read);
}

// The handlers; every failure but undecodable input (the router's 400) is
// INTERNAL_SERVER_ERROR with the store's text unchanged.
// The library's built-ins, then the user's keyflows; stores nothing.
[[nodiscard]] ProcResult<std::vector<Keyflow>> list(const LocalApiContext& ctx);
[[nodiscard]] ProcResult<Keyflow> create(const LocalApiContext& ctx, CreateKeyflowInput input);
[[nodiscard]] ProcResult<Keyflow> update(const LocalApiContext& ctx, UpdateKeyflowInput input);
// "keyflows.delete"; an unknown id succeeds.
[[nodiscard]] ProcResult<Nothing> delete_(const LocalApiContext& ctx, DeleteKeyflowInput input);
[[nodiscard]] ProcResult<Nothing> validate(const LocalApiContext& ctx, ValidateKeyflowInput input);

// The five handlers as list, create, update, delete, validate, for the namespace table
// to place under "keyflows".
[[nodiscard]] ProcedureTable procedures();

}  // namespace app_lib::local_api::domains::keyflows
