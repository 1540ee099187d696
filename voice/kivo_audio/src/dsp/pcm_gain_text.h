// Plain decimal text of an f32 with the fewest digits that read back to the same value
// (60.5, -60, 123456790): shortest digits, never an exponent.
#pragma once

#include <string>

namespace kivo_audio::detail {

[[nodiscard]] std::string shortest_f32(float value);

}  // namespace kivo_audio::detail
