// The keyflow procedures ("keyflows": list, create, update, delete, validate) and their
// API records. Steps come in the keyflow store's records, in the form a caller supplies:
// every member the store marks as one a caller may leave out is optional here, absent
// or null on input alike and left out of the output; unknown keys are ignored at every
// level. Keyflows go back as the store writes them. Internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_lib/keyflows/types.h"
#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::keyflows {

// The app identity of a supplied step; the store's record under this API's name.
struct KeyflowShortcutAppTarget {
  std::optional<std::string> macos_bundle_id;
  std::optional<std::string> macos_app_name;
  std::optional<std::string> windows_exe;
  std::optional<std::string> windows_app_user_model_id;
  std::optional<std::string> display_name;
  friend bool operator==(const KeyflowShortcutAppTarget&, const KeyflowShortcutAppTarget&) = default;
};

// The form of a supplied step: a member a caller may leave out is an empty optional when
// absent or null, and is written only when set.
struct SuppliedForm {
  using App = KeyflowShortcutAppTarget;
  template <class M>
  using Omittable = std::optional<M>;
  template <class Owner, class M>
  static constexpr auto omittable(base::json::Field<Owner, M> f) {
    static_assert(IsOptional<M>::value, "a member a caller may leave out has the type Omittable<Form, M>");
    return f.skip_if_none();
  }
  template <class Owner, class M>
  static constexpr auto omittable_written_if_changed(base::json::Field<Owner, M> f) {
    return omittable(f);
  }

 private:
  template <class M>
  struct IsOptional : std::false_type {};
  template <class M>
  struct IsOptional<std::optional<M>> : std::true_type {};
};

using ::app_lib::keyflows::ClipboardText;
using ::app_lib::keyflows::Comment;
using ::app_lib::keyflows::DeliveryTextPrefix;
using ::app_lib::keyflows::DeliveryTextSuffix;
using ::app_lib::keyflows::KeyEvent;
using ::app_lib::keyflows::KeyflowKeyEvent;
using ::app_lib::keyflows::KeyflowMouseAxis;
using ::app_lib::keyflows::KeyflowMouseButton;
using ::app_lib::keyflows::KeyflowTypeTextVoicePreflight;
using ::app_lib::keyflows::MouseClick;
using ::app_lib::keyflows::MouseScroll;
using ::app_lib::keyflows::OpenUrl;
using ::app_lib::keyflows::Screenshot;
using ::app_lib::keyflows::SystemHotkeyBehavior;
using ::app_lib::keyflows::Wait;
using WakeApp = ::app_lib::keyflows::BasicWakeApp<SuppliedForm>;
using VerifyFrontmost = ::app_lib::keyflows::BasicVerifyFrontmost<SuppliedForm>;
using SendSystemHotkey = ::app_lib::keyflows::BasicSendSystemHotkey<SuppliedForm>;
using EnsureInputMethod = ::app_lib::keyflows::BasicEnsureInputMethod<SuppliedForm>;
using TypeText = ::app_lib::keyflows::BasicTypeText<SuppliedForm>;
using Repeat = ::app_lib::keyflows::BasicRepeat<SuppliedForm>;
using IfFrontmost = ::app_lib::keyflows::BasicIfFrontmost<SuppliedForm>;
using KeyflowStepKind = ::app_lib::keyflows::BasicKeyflowStepKind<SuppliedForm>;
using KeyflowStep = ::app_lib::keyflows::BasicKeyflowStep<SuppliedForm>;
using Keyflow = ::app_lib::keyflows::Keyflow;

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
