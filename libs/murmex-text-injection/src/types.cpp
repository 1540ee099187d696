// The JSON text of a terminal target.
#include "murmex_text_injection/types.h"

namespace murmex_text_injection::types {

std::string to_json(const TuiTarget& target) { return base::json::encode(target); }

}  // namespace murmex_text_injection::types
