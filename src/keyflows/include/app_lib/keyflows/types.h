// Keyflow records: the user's key-triggered macros ("Smart Keys") and the built-ins of
// the Smart Key Library, their 17 step kinds, the enumerations steps use and the one
// JSON form shared by the settings key, the library text and the local API's answers;
// also which step members a local API caller may leave out.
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

// A step has two forms that differ only in the members a caller may leave out: the
// stored form, which the store and the engine work on, fills such a member with its
// default; the form a local API caller supplies reads it as an empty optional. The step
// records below are the one place that says which members these are: each has the type
// Omittable<Form, M>, and its field is declared through Form::omittable (or through
// Form::omittable_written_if_changed, for one the stored form writes only when it is not
// its default). A form supplies App (the app identity record), the member type template
// Omittable<M> and those two field declarations. The local API's form stands beside its
// procedures.
template <class Form, class M>
using Omittable = typename Form::template Omittable<M>;

// The value a member a caller may leave out starts with: `value` in a form that fills
// defaults, none in a form that reads such a member as an optional.
template <class Form, class M>
[[nodiscard]] constexpr Omittable<Form, M> by_default(M value) {
  if constexpr (std::is_same_v<Omittable<Form, M>, M>) {
    return value;
  } else {
    return std::nullopt;
  }
}

// The stored form: a member left out reads as its default (the member's initialiser).
struct StoredForm {
  using App = ShortcutAppTarget;
  template <class M>
  using Omittable = M;
  // Written always.
  template <class F>
  static constexpr auto omittable(F f) {
    return f.defaulted();
  }
  // Written only when it is not the default.
  template <class F>
  static constexpr auto omittable_written_if_changed(F f) {
    return f.defaulted().skip_if_default();
  }
};

template <class Form>
struct BasicKeyflowStep;

// The step kinds, in declaration order; the stored form's member initialisers are the
// defaults of absent keys. Durations are milliseconds.
template <class Form>
struct BasicWakeApp {
  typename Form::App app;
  Omittable<Form, std::uint64_t> timeout_ms = by_default<Form>(std::uint64_t{5000});
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const BasicWakeApp&, const BasicWakeApp&) = default;
};
template <class Form>
struct BasicVerifyFrontmost {
  typename Form::App app;
  Omittable<Form, std::vector<std::string>> title_keywords;
  Omittable<Form, std::uint64_t> timeout_ms = by_default<Form>(std::uint64_t{1500});
  friend bool operator==(const BasicVerifyFrontmost&, const BasicVerifyFrontmost&) = default;
};
template <class Form>
struct BasicSendSystemHotkey {
  std::optional<typename Form::App> app;
  Omittable<Form, SystemHotkeyBehavior> behavior = by_default<Form>(SystemHotkeyBehavior::SinglePress);
  std::string shortcut;
  Omittable<Form, std::uint64_t> timeout_ms = by_default<Form>(std::uint64_t{1000});
  Omittable<Form, bool> wait_for_trigger_release = by_default<Form>(true);
  Omittable<Form, std::uint64_t> debounce_ms = by_default<Form>(std::uint64_t{120});
  friend bool operator==(const BasicSendSystemHotkey&, const BasicSendSystemHotkey&) = default;
};
struct KeyEvent {
  std::string key;
  KeyflowKeyEvent event = KeyflowKeyEvent::Tap;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
template <class Form>
struct BasicEnsureInputMethod {
  std::string input_source_id;
  std::optional<std::string> display_name;
  Omittable<Form, std::uint64_t> timeout_ms = by_default<Form>(std::uint64_t{2000});
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const BasicEnsureInputMethod&, const BasicEnsureInputMethod&) = default;
};
struct Wait {
  std::uint64_t millis = 0;
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct Comment {
  std::string text;
  friend bool operator==(const Comment&, const Comment&) = default;
};
template <class Form>
struct BasicTypeText {
  std::string text;
  Omittable<Form, KeyflowTypeTextVoicePreflight> voice_preflight =
      by_default<Form>(KeyflowTypeTextVoicePreflight::TypeImmediately);
  friend bool operator==(const BasicTypeText&, const BasicTypeText&) = default;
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
template <class Form>
struct BasicRepeat {
  std::uint8_t count = 0;
  std::vector<BasicKeyflowStep<Form>> steps;
  bool operator==(const BasicRepeat&) const;
};
template <class Form>
struct BasicIfFrontmost {
  typename Form::App app;
  Omittable<Form, std::vector<std::string>> title_keywords;
  Omittable<Form, std::uint64_t> timeout_ms = by_default<Form>(std::uint64_t{250});
  std::vector<BasicKeyflowStep<Form>> then_steps;
  Omittable<Form, std::vector<BasicKeyflowStep<Form>>> else_steps;
  bool operator==(const BasicIfFrontmost&) const;
};

template <class Form>
using BasicKeyflowStepKind =
    std::variant<BasicWakeApp<Form>, BasicVerifyFrontmost<Form>, BasicSendSystemHotkey<Form>, KeyEvent,
                 BasicEnsureInputMethod<Form>, Wait, Comment, BasicTypeText<Form>, DeliveryTextPrefix,
                 DeliveryTextSuffix, OpenUrl, ClipboardText, Screenshot, MouseClick, MouseScroll, BasicRepeat<Form>,
                 BasicIfFrontmost<Form>>;

// The tags of the 17 kinds, in declaration order.
[[nodiscard]] std::span<const std::string_view> keyflow_step_type_names() noexcept;

// One step: the tagged union of the 17 kinds, written {"type": "<tag>", ...fields}.
// Equality compares the kind and every field, nested step lists element by element.
template <class Form>
struct BasicKeyflowStep {
  using Kind = BasicKeyflowStepKind<Form>;
  Kind kind;

  BasicKeyflowStep() = default;
  template <class S>
    requires std::is_constructible_v<Kind, S&&> && (!std::is_same_v<std::remove_cvref_t<S>, BasicKeyflowStep>)
  BasicKeyflowStep(S&& step) : kind(std::forward<S>(step)) {}  // NOLINT: a step of any kind is a step

  // The kind's tag ("key_event").
  [[nodiscard]] std::string_view type_name() const noexcept { return keyflow_step_type_names()[kind.index()]; }
  template <class S>
  [[nodiscard]] const S* get_if() const noexcept {
    return std::get_if<S>(&kind);
  }

  friend bool operator==(const BasicKeyflowStep&, const BasicKeyflowStep&) = default;
};

template <class Form>
bool BasicRepeat<Form>::operator==(const BasicRepeat&) const = default;
template <class Form>
bool BasicIfFrontmost<Form>::operator==(const BasicIfFrontmost&) const = default;

// The stored form's records, which the rest of the module works on.
using WakeApp = BasicWakeApp<StoredForm>;
using VerifyFrontmost = BasicVerifyFrontmost<StoredForm>;
using SendSystemHotkey = BasicSendSystemHotkey<StoredForm>;
using EnsureInputMethod = BasicEnsureInputMethod<StoredForm>;
using TypeText = BasicTypeText<StoredForm>;
using Repeat = BasicRepeat<StoredForm>;
using IfFrontmost = BasicIfFrontmost<StoredForm>;
using KeyflowStepKind = BasicKeyflowStepKind<StoredForm>;
using KeyflowStep = BasicKeyflowStep<StoredForm>;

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
template <class Form>
constexpr auto json_record(base::json::Tag<BasicWakeApp<Form>>) {
  using namespace base::json;
  using T = BasicWakeApp<Form>;
  return record<T>("WakeApp", field("app", &T::app), Form::omittable(field("timeoutMs", &T::timeout_ms)),
                   field("waitMs", &T::wait_ms).skip_if_none());
}
template <class Form>
constexpr auto json_record(base::json::Tag<BasicVerifyFrontmost<Form>>) {
  using namespace base::json;
  using T = BasicVerifyFrontmost<Form>;
  return record<T>("VerifyFrontmost", field("app", &T::app),
                   Form::omittable(field("titleKeywords", &T::title_keywords)),
                   Form::omittable(field("timeoutMs", &T::timeout_ms)));
}
template <class Form>
constexpr auto json_record(base::json::Tag<BasicSendSystemHotkey<Form>>) {
  using namespace base::json;
  using T = BasicSendSystemHotkey<Form>;
  return record<T>("SendSystemHotkey", field("app", &T::app).skip_if_none(),
                   Form::omittable_written_if_changed(field("behavior", &T::behavior)),
                   field("shortcut", &T::shortcut), Form::omittable(field("timeoutMs", &T::timeout_ms)),
                   Form::omittable(field("waitForTriggerRelease", &T::wait_for_trigger_release)),
                   Form::omittable(field("debounceMs", &T::debounce_ms)));
}
constexpr auto json_record(base::json::Tag<KeyEvent>) {
  using namespace base::json;
  return record<KeyEvent>("KeyEvent", field("key", &KeyEvent::key), field("event", &KeyEvent::event));
}
template <class Form>
constexpr auto json_record(base::json::Tag<BasicEnsureInputMethod<Form>>) {
  using namespace base::json;
  using T = BasicEnsureInputMethod<Form>;
  return record<T>("EnsureInputMethod", field("inputSourceId", &T::input_source_id),
                   field("displayName", &T::display_name).skip_if_none(),
                   Form::omittable(field("timeoutMs", &T::timeout_ms)), field("waitMs", &T::wait_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<Wait>) {
  using namespace base::json;
  return record<Wait>("Wait", field("millis", &Wait::millis));
}
constexpr auto json_record(base::json::Tag<Comment>) {
  using namespace base::json;
  return record<Comment>("Comment", field("text", &Comment::text));
}
template <class Form>
constexpr auto json_record(base::json::Tag<BasicTypeText<Form>>) {
  using namespace base::json;
  using T = BasicTypeText<Form>;
  return record<T>("TypeText", field("text", &T::text),
                   Form::omittable_written_if_changed(field("voicePreflight", &T::voice_preflight)));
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
template <class Form>
constexpr auto json_record(base::json::Tag<BasicRepeat<Form>>) {
  using namespace base::json;
  using T = BasicRepeat<Form>;
  return record<T>("Repeat", field("count", &T::count), field("steps", &T::steps));
}
template <class Form>
constexpr auto json_record(base::json::Tag<BasicIfFrontmost<Form>>) {
  using namespace base::json;
  using T = BasicIfFrontmost<Form>;
  return record<T>("IfFrontmost", field("app", &T::app), Form::omittable(field("titleKeywords", &T::title_keywords)),
                   Form::omittable(field("timeoutMs", &T::timeout_ms)), field("thenSteps", &T::then_steps),
                   Form::omittable(field("elseSteps", &T::else_steps)));
}
template <class Form>
constexpr auto json_union(base::json::Tag<BasicKeyflowStepKind<Form>>) {
  using namespace base::json;
  return internally_tagged<BasicKeyflowStepKind<Form>>(
      "KeyflowStep", "type", alternative("wake_app"), alternative("verify_frontmost"),
      alternative("send_system_hotkey"), alternative("key_event"), alternative("ensure_input_method"),
      alternative("wait"), alternative("comment"), alternative("type_text"), alternative("delivery_text_prefix"),
      alternative("delivery_text_suffix"), alternative("open_url"), alternative("clipboard_text"),
      alternative("screenshot").unit(), alternative("mouse_click"), alternative("mouse_scroll"), alternative("repeat"),
      alternative("if_frontmost"));
}
// A step reads and writes as its kind (the wrapper only lets step lists nest).
template <class Form>
[[nodiscard]] base::Result<BasicKeyflowStep<Form>> json_decode(base::json::Tag<BasicKeyflowStep<Form>>,
                                                               const base::json::Value& v) {
  auto kind = base::json::decode_value<BasicKeyflowStepKind<Form>>(v);
  if (!kind) return std::unexpected(std::move(kind.error()));
  BasicKeyflowStep<Form> step;
  step.kind = std::move(*kind);
  return step;
}
template <class Form>
[[nodiscard]] base::json::Value json_encode(const BasicKeyflowStep<Form>& step) {
  return base::json::encode_value(step.kind);
}
// The stored form's pair is compiled once, in this module.
extern template base::Result<KeyflowStep> json_decode(base::json::Tag<KeyflowStep>, const base::json::Value& v);
extern template base::json::Value json_encode(const KeyflowStep& step);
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
