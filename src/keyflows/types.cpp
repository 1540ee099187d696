// Keyflow records: the step tags and the stored step's JSON form.
#include "app_lib/keyflows/types.h"

#include <array>

namespace app_lib::keyflows {
namespace {

constexpr std::array<std::string_view, 17> kTypeNames{
    "wake_app",       "verify_frontmost", "send_system_hotkey",   "key_event",            "ensure_input_method",
    "wait",           "comment",          "type_text",            "delivery_text_prefix", "delivery_text_suffix",
    "open_url",       "clipboard_text",   "screenshot",           "mouse_click",          "mouse_scroll",
    "repeat",         "if_frontmost"};
static_assert(kTypeNames.size() == std::variant_size_v<KeyflowStepKind>);

}  // namespace

std::span<const std::string_view> keyflow_step_type_names() noexcept { return kTypeNames; }

template base::Result<KeyflowStep> json_decode(base::json::Tag<KeyflowStep>, const base::json::Value& v);
template base::json::Value json_encode(const KeyflowStep& step);

}  // namespace app_lib::keyflows
