// The host side of one QV71640 command: building and checksumming a request, decoding a
// reply, and a whole transaction (drain, write, matching read) on the emulated keyboard;
// and the check of a 2 MiB firmware image (two SHA-256 passes and a CRC-32, with the copy
// of the file the parser owns).
#include <benchmark/benchmark.h>

#include "murmex_keyboard/qv71640/hid/client.h"
#include "murmex_keyboard/qv71640/hid/protocol.h"
#include "murmex_keyboard/qv71640_firmware/image.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_firmware_fixture.h"

namespace {

using namespace murmex_keyboard::qv71640::hid;

void BM_EncodeFunctionInfoChunk(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(56, 0x5A);
  for (auto _ : state) {
    auto request = protocol::Qv71640CommandPacket::request(protocol::cmd::kSetFunctionInfo, 0, payload);
    benchmark::DoNotOptimize(request->encode());
  }
}
BENCHMARK(BM_EncodeFunctionInfoChunk);

void BM_DecodeReply(benchmark::State& state) {
  std::array<std::uint8_t, 64> report{0x06, 0x14, 0x00, 0x00, 56, 0, 0, 0x55};
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Qv71640CommandPacket::decode(report));
}
BENCHMARK(BM_DecodeReply);

void BM_BatteryTransaction(benchmark::State& state) {
  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  murmex_keyboard::testing::Qv71640Emulator keyboard(clock);
  keyboard.attach(host);
  auto client = Qv71640HidClient::open_path(host, clock, murmex_keyboard::testing::Qv71640Emulator::kDefaultPath);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->read_battery_status());
    if ((state.iterations() & 1023) == 0) keyboard.clear_requests();
  }
}
BENCHMARK(BM_BatteryTransaction);

void BM_ParseTwoMibFirmwareImage(benchmark::State& state) {
  const auto& fixture = murmex_keyboard::testing::FirmwareFixture::instance();
  murmex_keyboard::testing::FirmwareImageLayout layout;
  layout.file_size = std::size_t{2} << 20;
  const auto bytes = fixture.build(layout);
  for (auto _ : state) {
    auto image = murmex_keyboard::qv71640_firmware::Qv71640FirmwareImage::parse(bytes, fixture.key_hash_hex());
    if (!image) state.SkipWithError(image.error().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTwoMibFirmwareImage)->Unit(benchmark::kMillisecond);

}  // namespace
