// The embedded text of the Smart Key Library.
#pragma once

#include <string_view>

namespace app_lib::keyflows::persistence::detail {

// A JSON array of 15 keyflows, pretty-printed with two-space indentation.
extern const std::string_view kSmartKeyLibraryText;

}  // namespace app_lib::keyflows::persistence::detail
