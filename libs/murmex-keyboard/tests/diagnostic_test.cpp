#include "murmex_keyboard/qv71640/hid/diagnostic.h"

#include <gtest/gtest.h>

namespace murmex_keyboard::qv71640::hid::diagnostic {
namespace {

using namespace std::chrono_literals;
using protocol::Qv71640CommandPacket;
using Bytes = std::vector<std::uint8_t>;

TEST(HidLogLines, TransmitLines) {
  EXPECT_EQ(format_hid_tx(Qv71640CommandPacket::read_request(0x1f, 0, 2)),
            ">>> [HOST→KEYBOARD / 上位机发送] QV71640 HID TX command=read_battery(0x1f)/读取电量 address=0(0x0000) "
            "length=2 framing=crc16(0x3186) transport=direct_ap(no_0x10_0x11) data=read:battery[0..2)");
  const std::string stop = format_hid_tx(Qv71640CommandPacket::request(0x46, 0, {}).value());
  EXPECT_NE(stop.find("command=stop_microphone(0x46)/关麦 address=0(0x0000) length=0 "
                      "framing=qv71640_reserved(00 00) transport=direct_ap(no_0x10_0x11) data=none"),
            std::string::npos)
      << stop;

  // The two chunks of a function-information write.
  Bytes block(64, 0);
  block[1] = 17;
  block[2] = 80;
  block[31] = 2;
  const auto first = format_hid_tx(Qv71640CommandPacket::request(0x15, 0, Bytes(block.begin(), block.begin() + 56)).value());
  EXPECT_NE(first.find("data=function_info[0..56]{profile=0 lighting.effect=custom/自定义(17) lighting.brightness=80% "
                       "lighting.speed=0 lighting.direction=forward/正向(0) lighting.color_mode=single/单色(0) "
                       "lighting.rgb=#000000 lighting.color_index=red/红(0) keyboard.win_lock=off/关闭(0)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("power.2_4g_led_off=0s"), std::string::npos);
  EXPECT_NE(first.find("microphone.hold=0x50ms(0ms) microphone.mode=host/主机主控(2) logo.brightness=0%"),
            std::string::npos);
  EXPECT_NE(first.find("keyboard.report_rate=8khz(0)}"), std::string::npos);
  const auto second = format_hid_tx(Qv71640CommandPacket::request(0x15, 56, Bytes(8, 0)).value());
  EXPECT_NE(second.find("data=reserved[56..64]=all_zero"), std::string::npos) << second;
  EXPECT_EQ(format_function_info(56, Bytes{0, 3, 0, 0, 0, 0, 0, 9}),
            "reserved[56..64]=nonzero_bytes=2 bytes(count=8, hex=00 03 00 00 00 00 00 09)");
  // A u16 field cut by the chunk edge is left out.
  EXPECT_EQ(format_function_info(16, Bytes{0x2C, 0x2C, 0x01, 0}), "function_info[16..20]{power.2_4g_sleep=300s}");
}

TEST(HidLogLines, ReceiveLinesAndLabels) {
  const auto request = Qv71640CommandPacket::read_request(0x47, 0, 4);
  auto reply = request;
  reply.status = 0x55;
  reply.payload = {2, 0, 3, 2};
  EXPECT_EQ(format_hid_rx(request, reply, 12ms),
            "<<< [KEYBOARD→HOST / 键盘响应] QV71640 HID RX command=read_microphone_status(0x47)/读取麦克风状态 "
            "address=0(0x0000) length=4 result=success(0x55) response_elapsed_ms=12 "
            "data=microphone_status{runtime=working/工作中(2) last_error=none(0) trigger_index=3 "
            "control_mode=host/主机主控(2)}");
  reply.status = 0x0F;
  reply.payload = {1};
  const auto failed = format_hid_rx(request, reply, 3ms);
  EXPECT_NE(failed.find("result=failure(0x0f)"), std::string::npos);
  EXPECT_NE(failed.find("data=microphone_status{incomplete bytes(count=1, hex=01)}"), std::string::npos);
  reply.status = 0x33;
  reply.payload.clear();
  EXPECT_NE(format_hid_rx(request, reply, 0ms).find("result=unknown(0x33) response_elapsed_ms=0 data=none"),
            std::string::npos);

  EXPECT_EQ(command_label(0x23), "unknown(0x23)");
  EXPECT_EQ(command_label(0x1a), "set_custom_lighting(0x1a)/写入自定义灯效");
  EXPECT_EQ(microphone_control_mode_label(7), "unknown(7)");
  EXPECT_EQ(format_function_info(1, Bytes{19}), "function_info[1..2]{lighting.effect=unknown(19)}");
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::hid::diagnostic
