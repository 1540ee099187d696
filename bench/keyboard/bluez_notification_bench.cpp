// A keyboard microphone notification's path through the central over BlueZ: a scripted
// BlueZ on a private bus notifies 123-byte values at the keyboard's 65.1 packets per
// second, each stamped with the CLOCK_MONOTONIC microsecond it was sent at; the central
// (its bus thread, its copy of BlueZ's objects, its callback queue) hands each to the
// stream's peripheral delegate, which puts it into the stream's notification queue, the
// queue the PCM source's worker reads. Counters: p50_us and p99_us from the D-Bus
// message's sending to the value in that queue, and cpu_ms_per_audio_s, this process's
// CPU time (every thread) per second of keyboard audio. One iteration is one second of
// audio (a quarter under MURMEX_BENCH_SMOKE).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "murmex_keyboard/qv71640/audio/central.h"
#include "platform/bluetooth_le.h"
#include "scripted_bluez.h"

namespace {

namespace audio = murmex_keyboard::qv71640::audio;
namespace ble = platform::ble;
using namespace std::chrono_literals;

constexpr double kRate = 15625.0 / 240.0;

std::int64_t monotonic_us() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct StateWaiter final : ble::CentralDelegate {
  std::atomic<int> state{0};
  std::atomic<bool> connected{false};
  void did_update_state(ble::BluetoothLeCentral&, int s) override { state = s; }
  void did_connect(ble::BluetoothLeCentral&, const std::string&) override { connected = true; }
  void did_disconnect(ble::BluetoothLeCentral&, const std::string&, const std::optional<ble::BleError>&) override {}
  void did_fail_to_connect(ble::BluetoothLeCentral&, const std::string&,
                           const std::optional<ble::BleError>&) override {}
};

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

void BM_BluezNotificationToPcmQueue(benchmark::State& state) {
  const double seconds = std::getenv("MURMEX_BENCH_SMOKE") != nullptr ? 0.25 : 1.0;
  platform::bluez_testing::ScriptedBluez bus;
  if (!bus.start()) {
    state.SkipWithError((bus.skip_reason().empty() ? bus.error() : bus.skip_reason()).c_str());
    return;
  }
  bus.add_adapter(true);
  const auto device = bus.add_device("A4:C1:38:5E:1F:6A", "QV71640 Keyboard", true);
  const auto fff0 = bus.add_service(device, "0000fff0-0000-1000-8000-00805f9b34fb");
  const auto fff1 = bus.add_characteristic(fff0, "0000fff1-0000-1000-8000-00805f9b34fb", {"notify"});
  const std::string id = *ble::identifier_for_address("A4:C1:38:5E:1F:6A");

  auto waiter = std::make_shared<StateWaiter>();
  auto central = ble::bluez_central_factory().create_central("MurmexBleBench", waiter);
  auto [tx, rx] = base::rt::channel<audio::NativeEvent>(256);
  base::rt::RealClock clock;
  auto delegate = audio::ConnectedPeripheralDelegate::new_with_sender(
      {tx, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<audio::Qv71640NotificationCadence>(clock)});
  central->set_peripheral_delegate(id, delegate);
  if (!wait_for([&] { return waiter->state == ble::kStatePoweredOn; })) {
    state.SkipWithError("the central never powered on");
    return;
  }
  central->connect(id);
  if (!wait_for([&] { return waiter->connected.load(); })) {
    state.SkipWithError("the central never connected");
    return;
  }
  central->discover_services(id, {"FFF0"});  // the delegate discovers FFF1 and enables it
  bool notifying = false;
  while (!notifying) {
    auto event = audio::receive_before(rx, clock, clock.now() + 5s);
    if (!event || !*event) {
      state.SkipWithError("FFF1 never notified");
      return;
    }
    notifying = (*event)->kind == audio::NativeEvent::Kind::NotificationState && (*event)->notifying;
  }

  std::vector<double> latencies;
  double cpu_total = 0.0;
  double audio_total = 0.0;
  for (auto _ : state) {
    const auto expected = static_cast<std::size_t>(kRate * seconds);
    const double cpu_before = cpu_ms();
    bus.stream_stamped(fff1, 123, kRate, seconds);
    std::size_t got = 0;
    while (got < expected) {
      auto event = audio::receive_before(rx, clock, clock.now() + 2s);
      if (!event || !*event) break;
      if ((*event)->kind != audio::NativeEvent::Kind::Value || (*event)->value.size() < 8) continue;
      const auto now = monotonic_us();
      std::int64_t sent = 0;
      std::memcpy(&sent, (*event)->value.data(), 8);
      latencies.push_back(static_cast<double>(now - sent));
      ++got;
    }
    cpu_total += cpu_ms() - cpu_before;
    audio_total += static_cast<double>(got) / kRate;
    if (got < expected) {
      state.SkipWithError("notifications were lost");
      return;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["cpu_ms_per_audio_s"] = cpu_total / audio_total;
  state.counters["notifications"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_BluezNotificationToPcmQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
