#include "base/runtime/select.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/broadcast.h"
#include "base/runtime/cancel.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/timeout.h"
#include "base/runtime/watch.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;

using MixedResult = SelectResult<Receiver<int>&, BroadcastReceiver<std::string>&, WatchReceiver<int>&,
                                 When<OneshotReceiver<int>&>, CancellationToken&, Deadline>;

struct Mixed {
  Receiver<int>& rx;
  BroadcastReceiver<std::string>& brx;
  WatchReceiver<int>& wrx;
  OneshotReceiver<int>& orx;
  bool oneshot_open;
  CancellationToken& token;
  Clock& clock;
};

awaitable<MixedResult> select_mixed(Mixed m) {
  co_return co_await select(m.rx, m.brx, m.wrx, when(m.oneshot_open, m.orx), m.token, after(m.clock, 1500ms));
}

constexpr int kChannels = 4;
constexpr int kPerChannel = 3000;

awaitable<void> produce(Sender<int> tx, int base) {
  for (int i = 0; i < kPerChannel; ++i) EXPECT_TRUE(co_await tx.send(base + i));
}

// Receives from the four channels until all are closed; counts each item seen.
awaitable<std::vector<int>> consume_all(Clock& clock, std::array<Receiver<int>*, kChannels> rx) {
  std::vector<int> seen(kChannels * kPerChannel, 0);
  std::array<bool, kChannels> open = {true, true, true, true};
  auto record = [&](const auto& result) {
    const std::optional<int> item = std::visit([](const std::optional<int>& v) { return v; }, result);
    if (item) {
      ++seen[static_cast<std::size_t>(*item)];
    } else {
      open[result.index()] = false;  // that channel is closed and drained
    }
  };
  auto branches = [&] {
    return select(when(open[0], *rx[0]), when(open[1], *rx[1]), when(open[2], *rx[2]), when(open[3], *rx[3]));
  };
  for (unsigned round = 0; open[0] || open[1] || open[2] || open[3]; ++round) {
    if (round % 2 == 0) {
      record(co_await branches());
    } else if (auto raced = co_await timeout(clock, 0s, branches())) {
      record(*raced);
    }
  }
  co_return seen;
}

TEST(Select, TakesFromOneReadyBranchAndLeavesTheOthersTheirItems) {
  TestRuntime t;
  auto [tx_a, rx_a] = channel<int>(2);
  auto [tx_b, rx_b] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.send("b"));
  auto first = t.rt.block_on(select(rx_a, rx_b));
  ASSERT_EQ(first.index(), 0u);  // both ready: argument order
  EXPECT_EQ(std::get<0>(first), 1);
  EXPECT_EQ(rx_b.try_recv().value(), "b");

  // A disabled branch is skipped even when ready.
  ASSERT_TRUE(tx_a.try_send(2));
  ASSERT_TRUE(tx_b.send("c"));
  auto second = t.rt.block_on(select(when(false, rx_a), rx_b));
  ASSERT_EQ(second.index(), 1u);
  EXPECT_EQ(std::get<1>(second), "c");
  EXPECT_EQ(rx_a.try_recv().value(), 2);
}

TEST(Select, WaitsOnMixedBranchesAndReportsTheOneThatWoke) {
  TestRuntime t;
  ManualClock& clock = *t.clock;
  auto [tx, rx] = channel<int>(1);
  auto [btx, brx] = broadcast<std::string>(4);
  auto [wtx, wrx] = watch<int>(0);
  auto [otx, orx] = oneshot<int>();
  CancellationToken token;
  bool oneshot_open = true;  // once taken, a oneshot stays ready (closed): leave it out
  auto wait = [&] { return t.rt.spawn(select_mixed(Mixed{rx, brx, wrx, orx, oneshot_open, token, clock})); };
  auto wake_by = [&](auto poke) {
    const std::size_t timers = clock.pending();
    auto handle = wait();
    EXPECT_TRUE(spin_until([&] { return clock.pending() == timers + 1; }));  // armed everywhere
    poke();
    return handle.blocking_join().value();
  };

  auto r = wake_by([&] { ASSERT_TRUE(btx.send("news")); });
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).value(), "news");

  r = wake_by([&] { ASSERT_TRUE(wtx.send(3)); });
  ASSERT_EQ(r.index(), 2u);
  EXPECT_TRUE(std::get<2>(r));

  r = wake_by([&] { ASSERT_TRUE(otx.send(4)); });
  ASSERT_EQ(r.index(), 3u);
  EXPECT_EQ(std::get<3>(r), 4);
  oneshot_open = false;

  r = wake_by([&] { clock.advance(1500ms); });
  EXPECT_EQ(r.index(), 5u);

  r = wake_by([&] { token.cancel(); });
  EXPECT_EQ(r.index(), 4u);
  EXPECT_EQ(clock.pending(), 0u);  // every losing deadline withdrew its timer
}

// Producers on threads and coroutines feed four channels while the consumer loops
// on select, half of the time under a zero timeout that races it. Every item must
// come out exactly once.
TEST(Select, StressNeverLosesOrDuplicatesAnItem) {
  TestRuntime t(4);
  ManualClock& clock = *t.clock;
  auto [tx0, rx0] = channel<int>(4);
  auto [tx1, rx1] = channel<int>(1);
  auto [tx2, rx2] = unbounded_channel<int>();
  auto [tx3, rx3] = channel<int>(16);

  std::thread t0([tx = std::move(tx0)] {
    for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  std::thread t2([tx = std::move(tx2)] {
    for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(tx.send(2 * kPerChannel + i));
  });
  auto p1 = t.rt.spawn(produce(std::move(tx1), kPerChannel));
  auto p3 = t.rt.spawn(produce(std::move(tx3), 3 * kPerChannel));
  auto seen = t.rt.block_on(consume_all(clock, {&rx0, &rx1, &rx2, &rx3}));
  t0.join();
  t2.join();
  EXPECT_TRUE(p1.blocking_join());
  EXPECT_TRUE(p3.blocking_join());
  int wrong = 0;
  for (int count : seen) wrong += count != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace base::rt
