// Bilingual (English / Chinese) log texts of QV71640 command exchanges: command names,
// addresses, result codes and decoded function-information fields. Built only when
// debug records are written; nothing here affects behaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murmex_keyboard/qv71640/hid/protocol.h"

namespace murmex_keyboard::qv71640::hid::diagnostic {

// The log target of the exchange lines.
inline constexpr std::string_view kLogTarget = "murmex_keyboard::qv71640::hid";

// "read_battery(0x1f)/读取电量"; "unknown(0x23)" for an unknown code.
[[nodiscard]] std::string command_label(std::uint8_t code);
[[nodiscard]] std::string format_hid_tx(const protocol::Qv71640CommandPacket& request);
[[nodiscard]] std::string format_hid_rx(const protocol::Qv71640CommandPacket& request,
                                        const protocol::Qv71640CommandPacket& reply, std::chrono::nanoseconds elapsed);
// The fields of the function-information block that lie wholly in [start, start + size).
[[nodiscard]] std::string format_function_info(std::size_t start, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string format_generic_data(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string microphone_control_mode_label(std::uint8_t mode);

// Field builders of format_function_info: append "label=value" when the field lies in range.
void push_byte(std::vector<std::string>& fields, std::size_t start, std::span<const std::uint8_t> bytes,
               std::size_t offset, std::string_view label, std::string_view off_label, std::string_view on_label);
void push_u16_seconds(std::vector<std::string>& fields, std::size_t start, std::span<const std::uint8_t> bytes,
                      std::size_t offset, std::string_view label);

}  // namespace murmex_keyboard::qv71640::hid::diagnostic
