// The transmit and receive log lines of QV71640 exchanges.
#include "murmex_keyboard/qv71640/hid/diagnostic.h"

#include <array>
#include <optional>

#include <fmt/core.h>

namespace murmex_keyboard::qv71640::hid::diagnostic {
namespace {

std::optional<std::string_view> chinese_name(std::uint8_t code) {
  switch (code) {
    case 0x10: return "开始通信";
    case 0x11: return "结束通信";
    case 0x12: return "读取设备信息";
    case 0x13: return "写入设备信息";
    case 0x14: return "读取功能区";
    case 0x15: return "写入功能区";
    case 0x16: return "读取默认键位";
    case 0x17: return "读取键位";
    case 0x18: return "写入键位";
    case 0x19: return "读取自定义灯效";
    case 0x1a: return "写入自定义灯效";
    case 0x1b: return "读取宏";
    case 0x1c: return "写入宏";
    case 0x1d: return "同步灯效";
    case 0x1e: return "停止同步灯效";
    case 0x1f: return "读取电量";
    case 0x20: return "复位";
    case 0x21: return "读取灯位矩阵";
    case 0x22: return "读取序列号";
    case 0x30: return "读取当前配置";
    case 0x31: return "切换配置";
    case 0x40: return "发送屏幕控制信息";
    case 0x41: return "发送屏幕控制数据";
    case 0x45: return "开麦";
    case 0x46: return "关麦";
    case 0x47: return "读取麦克风状态";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> read_table_name(std::uint8_t code) {
  switch (code) {
    case 0x12: return "device_info";
    case 0x14: return "function_info";
    case 0x16: return "default_key_info";
    case 0x17: return "key_info";
    case 0x19: return "custom_lighting";
    case 0x1b: return "macro_info";
    case 0x1f: return "battery";
    case 0x21: return "lighting_matrix";
    case 0x22: return "serial_number";
    case 0x30: return "current_profile";
    case 0x47: return "microphone_status";
    default: return std::nullopt;
  }
}

constexpr std::array<std::string_view, 19> kEffectNames{
    "wave/波浪",     "cloud/彩云",  "neon/霓虹",     "swirl/回旋",  "bloom/百花",   "fly/飞翔",   "rain/下雨",
    "travel/穿越",   "spectrum/光谱", "breathing/呼吸", "steady/常亮", "ripple/涟漪",  "keystroke/敲击", "single/单点",
    "spread/扩散",   "scan/扫描",   "gradient/渐变", "custom/自定义", "off/关闭"};
constexpr std::array<std::string_view, 9> kColorNames{"red/红",  "orange/橙", "yellow/黄", "green/绿",  "cyan/青",
                                                      "blue/蓝", "purple/紫", "white/白",  "multicolor/多彩"};

std::string address_text(std::uint16_t value) { return fmt::format("{}(0x{:04x})", value, value); }

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

// The byte at `offset` of the block when [offset, offset + width) lies in the chunk.
bool in_range(std::size_t start, std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  return offset >= start && offset + width <= start + bytes.size();
}

template <std::size_t N>
std::string named(const std::array<std::string_view, N>& names, std::uint8_t v) {
  if (v < N) return fmt::format("{}({})", names[v], v);
  return fmt::format("unknown({})", v);
}

std::string choice(std::uint8_t v, std::string_view zero, std::string_view one) {
  if (v == 0) return fmt::format("{}(0)", zero);
  if (v == 1) return fmt::format("{}(1)", one);
  return fmt::format("unknown({})", v);
}

std::string report_rate(std::uint8_t v) {
  constexpr std::array<std::string_view, 4> kRates{"8khz", "4khz", "2khz", "1khz"};
  if (v < kRates.size()) return fmt::format("{}({})", kRates[v], v);
  return fmt::format("unknown({})", v);
}

std::string microphone_status_text(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return fmt::format("microphone_status{{incomplete {}}}", format_generic_data(payload));
  const std::uint8_t runtime = payload[0];
  const std::string runtime_text = runtime == 0   ? std::string("idle/空闲(0)")
                                   : runtime == 2 ? std::string("working/工作中(2)")
                                                  : fmt::format("other({})", runtime);
  const std::string error_text = payload[1] == 0 ? std::string("none(0)") : fmt::format("code({})", payload[1]);
  return fmt::format("microphone_status{{runtime={} last_error={} trigger_index={} control_mode={}}}", runtime_text,
                     error_text, payload[2], microphone_control_mode_label(payload[3]));
}

}  // namespace

std::string command_label(std::uint8_t code) {
  const auto name = protocol::command_name(code);
  if (!name) return fmt::format("unknown(0x{:02x})", code);
  return fmt::format("{}(0x{:02x})/{}", *name, code, *chinese_name(code));
}

std::string microphone_control_mode_label(std::uint8_t mode) {
  switch (mode) {
    case 0: return "disabled/禁用(0)";
    case 1: return "keyboard/键盘主控(1)";
    case 2: return "host/主机主控(2)";
    default: return fmt::format("unknown({})", mode);
  }
}

std::string format_generic_data(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "none";
  return fmt::format("bytes(count={}, hex={})", bytes.size(), hex_bytes(bytes));
}

void push_byte(std::vector<std::string>& fields, std::size_t start, std::span<const std::uint8_t> bytes,
               std::size_t offset, std::string_view label, std::string_view off_label, std::string_view on_label) {
  if (!in_range(start, bytes, offset, 1)) return;
  fields.push_back(fmt::format("{}={}", label, choice(bytes[offset - start], off_label, on_label)));
}

void push_u16_seconds(std::vector<std::string>& fields, std::size_t start, std::span<const std::uint8_t> bytes,
                      std::size_t offset, std::string_view label) {
  if (!in_range(start, bytes, offset, 2)) return;
  const auto v = static_cast<std::uint16_t>(bytes[offset - start] | (bytes[offset - start + 1] << 8));
  fields.push_back(fmt::format("{}={}s", label, v));
}

std::string format_function_info(std::size_t start, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> fields;
  const auto at = [&](std::size_t offset) { return bytes[offset - start]; };
  const auto has = [&](std::size_t offset) { return in_range(start, bytes, offset, 1); };
  const auto decimal = [&](std::size_t offset, std::string_view label) {
    if (has(offset)) fields.push_back(fmt::format("{}={}", label, at(offset)));
  };
  const auto percent = [&](std::size_t offset, std::string_view label) {
    if (has(offset)) fields.push_back(fmt::format("{}={}%", label, at(offset)));
  };
  decimal(0, "profile");
  if (has(1)) fields.push_back("lighting.effect=" + named(kEffectNames, at(1)));
  percent(2, "lighting.brightness");
  decimal(3, "lighting.speed");
  push_byte(fields, start, bytes, 4, "lighting.direction", "forward/正向", "reverse/反向");
  push_byte(fields, start, bytes, 5, "lighting.color_mode", "single/单色", "rgb/多彩");
  if (in_range(start, bytes, 6, 3)) {
    fields.push_back(fmt::format("lighting.rgb=#{:02x}{:02x}{:02x}", at(6), at(7), at(8)));
  }
  if (has(9)) fields.push_back("lighting.color_index=" + named(kColorNames, at(9)));
  push_byte(fields, start, bytes, 12, "keyboard.win_lock", "off/关闭", "on/开启");
  push_byte(fields, start, bytes, 13, "keyboard.rollover", "nkro/全键无冲", "6kro/六键无冲");
  push_byte(fields, start, bytes, 14, "keyboard.wasd_swap", "off/关闭", "on/开启");
  push_u16_seconds(fields, start, bytes, 15, "power.2_4g_led_off");
  push_u16_seconds(fields, start, bytes, 17, "power.2_4g_sleep");
  push_u16_seconds(fields, start, bytes, 19, "power.ble_led_off");
  push_u16_seconds(fields, start, bytes, 21, "power.ble_sleep");
  push_u16_seconds(fields, start, bytes, 23, "power.usb_led_off");
  decimal(25, "logo.mode");
  decimal(26, "keyboard.os_mode");
  decimal(29, "microphone.trigger_index");
  if (has(30)) fields.push_back(fmt::format("microphone.hold={}x50ms({}ms)", at(30), at(30) * 50));
  if (has(31)) fields.push_back("microphone.mode=" + microphone_control_mode_label(at(31)));
  percent(32, "logo.brightness");
  decimal(33, "logo.speed");
  decimal(34, "side.mode");
  percent(40, "side.brightness");
  decimal(41, "side.speed");
  decimal(42, "magnetic.trigger_mode");
  push_byte(fields, start, bytes, 43, "magnetic.all_keys", "off/关闭", "on/开启");
  push_byte(fields, start, bytes, 44, "magnetic.rapid_trigger", "off/关闭", "on/开启");
  if (has(45)) fields.push_back("keyboard.report_rate=" + report_rate(at(45)));

  const std::size_t end = start + bytes.size();
  if (!fields.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) joined.push_back(' ');
      joined += fields[i];
    }
    return fmt::format("function_info[{}..{}]{{{}}}", start, end, joined);
  }
  std::size_t nonzero = 0;
  for (std::uint8_t b : bytes) nonzero += b != 0 ? 1 : 0;
  if (nonzero == 0) return fmt::format("reserved[{}..{}]=all_zero", start, end);
  return fmt::format("reserved[{}..{}]=nonzero_bytes={} {}", start, end, nonzero, format_generic_data(bytes));
}

std::string format_hid_tx(const protocol::Qv71640CommandPacket& request) {
  const std::string framing = protocol::is_microphone_command(request.command) && request.crc == 0
                                  ? std::string("qv71640_reserved(00 00)")
                                  : fmt::format("crc16(0x{:04x})", request.crc);
  const std::string_view transport =
      request.command == 0x10 || request.command == 0x11 ? "explicit_ap_command" : "direct_ap(no_0x10_0x11)";
  std::string data;
  if (const auto table = read_table_name(request.command)) {
    data = fmt::format("read:{}[{}..{})", *table, request.value, request.value + request.length);
  } else if (request.command == protocol::cmd::kSetFunctionInfo) {
    data = format_function_info(request.value, request.payload);
  } else {
    data = format_generic_data(request.payload);
  }
  return fmt::format(
      ">>> [HOST→KEYBOARD / 上位机发送] QV71640 HID TX command={} address={} length={} framing={} transport={} "
      "data={}",
      command_label(request.command), address_text(request.value), request.length, framing, transport, data);
}

std::string format_hid_rx(const protocol::Qv71640CommandPacket& request, const protocol::Qv71640CommandPacket& reply,
                          std::chrono::nanoseconds elapsed) {
  const std::string result = reply.status == protocol::kStatusSuccess   ? std::string("success(0x55)")
                             : reply.status == protocol::kStatusFailure ? std::string("failure(0x0f)")
                                                                        : fmt::format("unknown(0x{:02x})", reply.status);
  std::string data;
  if (reply.payload.empty()) {
    data = "none";
  } else if (request.command == protocol::cmd::kReadFunctionInfo || request.command == protocol::cmd::kSetFunctionInfo) {
    data = format_function_info(reply.value, reply.payload);
  } else if (request.command == protocol::cmd::kReadMicrophoneStatus) {
    data = microphone_status_text(reply.payload);
  } else {
    data = format_generic_data(reply.payload);
  }
  return fmt::format(
      "<<< [KEYBOARD→HOST / 键盘响应] QV71640 HID RX command={} address={} length={} result={} "
      "response_elapsed_ms={} data={}",
      command_label(request.command), address_text(reply.value), reply.length, result,
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), data);
}

}  // namespace murmex_keyboard::qv71640::hid::diagnostic
