// The embedded text of the Smart Key Library.
#pragma once

#include <string_view>

namespace app_lib::keyflows::persistence::detail {

// A JSON array of 15 keyflows, pretty-printed with two-space indentation.
[[nodiscard]] std::string_view smart_key_library_text();

}  // namespace app_lib::keyflows::persistence::detail
