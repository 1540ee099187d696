// Shortest round-trip number text, laid out as serde_json writes it (ryu's style:
// "1.0", "0.0001", "1e-7", "1.5e300"), shared by the writer and error messages.
#pragma once

#include <string>

namespace base::json::detail {

// Appends `value`: shortest digits that read back to the same f64; plain decimals
// when the exponent is in [-5, 16), else "de[-]x"; non-finite as "NaN"/"inf"/"-inf".
void append_double(std::string& out, double value);

}  // namespace base::json::detail
