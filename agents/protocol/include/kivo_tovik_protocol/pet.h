// What the desktop pet and the keyboard status light show for a session.
#pragma once

#include <cstdint>

#include "base/json/codec.h"

namespace kivo_tovik_protocol::pet {

enum class PetState : std::uint8_t { kIdle, kBusy, kListening, kPending };

// Written "idle", "busy", "listening", "pending"; "celebrate", "error" and "sleep"
// also read as idle and "thinking" as busy.
constexpr auto json_enum(base::json::Tag<PetState>) {
  using namespace base::json;
  return enumeration<PetState>("PetState",
                               enumerator(PetState::kIdle, "idle").alias("celebrate").alias("error").alias("sleep"),
                               enumerator(PetState::kBusy, "busy").alias("thinking"),
                               enumerator(PetState::kListening, "listening"),
                               enumerator(PetState::kPending, "pending"));
}

}  // namespace kivo_tovik_protocol::pet

namespace kivo_tovik_protocol {
using pet::PetState;
}  // namespace kivo_tovik_protocol
