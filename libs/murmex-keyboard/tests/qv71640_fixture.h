// A QV71640 emulator on a fake HID host with a manual clock, the log capture at debug,
// and a runner that drives the clock while a blocking call waits on it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/hid/client.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::testing {

class Qv71640Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = base::log::level();
    base::log::set_level(base::log::Level::debug);
    keyboard.attach(host);
  }
  void TearDown() override {
    base::log::set_level(previous_level_);
    EXPECT_THAT(keyboard.violations(), ::testing::IsEmpty());
  }

  [[nodiscard]] qv71640::hid::Qv71640HidClient open() {
    auto client = qv71640::hid::Qv71640HidClient::open_path(host, clock, Qv71640Emulator::kDefaultPath);
    if (!client) ADD_FAILURE() << client.error();
    return std::move(*client);
  }

  // Runs `call` on a thread of its own and advances the clock by `step` whenever
  // something waits on it, until the call returns.
  template <class F>
  auto on_clock(F call, base::rt::Clock::Duration step = std::chrono::milliseconds(100)) {
    using Result = decltype(call());
    std::unique_ptr<Result> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = std::make_unique<Result>(call());
      done = true;
    });
    while (!done) {
      if (clock.pending() > 0) {
        clock.advance(step);
      } else {
        std::this_thread::yield();
      }
    }
    worker.join();
    return std::move(*result);
  }

  [[nodiscard]] bool logged(base::log::Level level, std::string_view text) const {
    for (const auto& line : logs.lines()) {
      if (line.level == level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  Qv71640Emulator keyboard{clock};
  base::log::testing::CaptureSink logs;

 private:
  base::log::Level previous_level_ = base::log::Level::info;
};

}  // namespace murmex_keyboard::testing
