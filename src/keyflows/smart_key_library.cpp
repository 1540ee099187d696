// The Smart Key Library: the 15 built-in keyflows as the program ships them, the text of
// data/smart_key_library.json embedded at configure time.
#include "smart_key_library.h"

#include <span>

namespace app_lib::keyflows::persistence::detail {

std::span<const std::string_view> embedded_smart_key_library();

std::string_view smart_key_library_text() { return embedded_smart_key_library()[0]; }

}  // namespace app_lib::keyflows::persistence::detail
