// Channel throughput: bounded and unbounded MPSC across threads and between
// coroutines on one executor, broadcast fan-out, and Asio's concurrent_channel as the
// peer. "allocs/item" counts heap allocations per item moved (global new is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/broadcast.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Out of line: inlined into callers, g++ 12 mistakes free() here for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace rt = base::rt;
using asio::awaitable;

constexpr int kBatch = 20000;

// Runs `body` per iteration and reports items and allocations per item.
template <class F>
void measure(benchmark::State& state, std::int64_t items_per_iteration, F body) {
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    body();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const std::int64_t items = state.iterations() * items_per_iteration;
  state.SetItemsProcessed(items);
  state.counters["allocs/item"] = static_cast<double>(allocations) / static_cast<double>(items);
}

rt::Runtime& runtime(std::size_t workers) {
  static rt::Runtime one(rt::RuntimeOptions{.worker_threads = 1});
  static rt::Runtime two(rt::RuntimeOptions{.worker_threads = 2});
  return workers == 1 ? one : two;
}

// ---- one producer thread, one consumer thread ----

void BM_BoundedThreads(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  measure(state, kBatch, [&] {
    auto [tx, rx] = rt::channel<std::int64_t>(capacity);
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kBatch; ++i) (void)tx.blocking_send(i);
    });
    std::int64_t sum = 0;
    while (auto item = rx.blocking_recv()) sum += *item;
    producer.join();
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_BoundedThreads)->Arg(64)->Arg(1024)->UseRealTime();

void BM_UnboundedThreads(benchmark::State& state) {
  measure(state, kBatch, [&] {
    auto [tx, rx] = rt::unbounded_channel<std::int64_t>();
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kBatch; ++i) (void)tx.send(i);
    });
    std::int64_t sum = 0;
    while (auto item = rx.blocking_recv()) sum += *item;
    producer.join();
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_UnboundedThreads)->UseRealTime();

// ---- coroutines ----

awaitable<void> produce(rt::Sender<std::int64_t> tx, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

awaitable<std::int64_t> consume(rt::Receiver<std::int64_t>& rx) {
  std::int64_t sum = 0;
  while (auto item = co_await rx.recv()) sum += *item;
  co_return sum;
}

// Producer and consumer on one strand: every wait is a suspension and a post.
awaitable<std::int64_t> bounded_same_strand(std::size_t capacity) {
  auto [tx, rx] = rt::channel<std::int64_t>(capacity);
  asio::co_spawn(co_await asio::this_coro::executor, produce(std::move(tx), kBatch), asio::detached);
  co_return co_await consume(rx);
}

void BM_BoundedCoroutinesOneExecutor(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  measure(state, kBatch, [&] { benchmark::DoNotOptimize(runtime(1).block_on(bounded_same_strand(capacity))); });
}
BENCHMARK(BM_BoundedCoroutinesOneExecutor)->Arg(64)->Arg(1024)->UseRealTime();

awaitable<std::int64_t> unbounded_same_strand() {
  auto [tx, rx] = rt::unbounded_channel<std::int64_t>();
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](rt::UnboundedSender<std::int64_t> sender) -> awaitable<void> {
        for (int i = 0; i < kBatch; ++i) (void)sender.send(i);
        co_return;
      }(std::move(tx)),
      asio::detached);
  co_return co_await consume(rx);
}

void BM_UnboundedCoroutinesOneExecutor(benchmark::State& state) {
  measure(state, kBatch, [&] { benchmark::DoNotOptimize(runtime(1).block_on(unbounded_same_strand())); });
}
BENCHMARK(BM_UnboundedCoroutinesOneExecutor)->UseRealTime();

// Producer and consumer tasks on two workers.
void BM_BoundedCoroutinesAcrossThreads(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  rt::Runtime& pool = runtime(2);
  measure(state, kBatch, [&] {
    auto [tx, rx] = rt::channel<std::int64_t>(capacity);
    auto producer = pool.spawn(produce(std::move(tx), kBatch));
    benchmark::DoNotOptimize(pool.block_on(consume(rx)));
    (void)producer.blocking_join();
  });
}
BENCHMARK(BM_BoundedCoroutinesAcrossThreads)->Arg(64)->Arg(1024)->UseRealTime();

// ---- peer: Asio's concurrent_channel on one strand ----

using PeerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)>;

awaitable<std::int64_t> peer_same_strand(std::size_t capacity) {
  auto ex = co_await asio::this_coro::executor;
  PeerChannel channel(ex, capacity);
  asio::co_spawn(
      ex,
      [](PeerChannel& ch) -> awaitable<void> {
        for (int i = 0; i < kBatch; ++i) co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
        ch.close();
      }(channel),
      asio::detached);
  std::int64_t sum = 0;
  for (int i = 0; i < kBatch; ++i) sum += co_await channel.async_receive(asio::use_awaitable);
  co_return sum;
}

void BM_PeerAsioConcurrentChannelOneExecutor(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  measure(state, kBatch, [&] { benchmark::DoNotOptimize(runtime(1).block_on(peer_same_strand(capacity))); });
}
BENCHMARK(BM_PeerAsioConcurrentChannelOneExecutor)->Arg(64)->Arg(1024)->UseRealTime();

// ---- broadcast fan-out: one sender thread, N receiver threads ----

void BM_BroadcastFanOut(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  measure(state, std::int64_t{kBatch} * receivers, [&] {
    // Large enough that no reader lags: every value reaches every receiver.
    auto [tx, first] = rt::broadcast<std::int64_t>(kBatch);
    std::vector<rt::BroadcastReceiver<std::int64_t>> rxs;
    rxs.push_back(std::move(first));
    for (int i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
    std::vector<std::thread> readers;
    for (auto& rx : rxs) {
      readers.emplace_back([&rx] {
        std::int64_t sum = 0;
        while (auto value = rx.blocking_recv()) sum += *value;
        benchmark::DoNotOptimize(sum);
      });
    }
    for (int i = 0; i < kBatch; ++i) (void)tx.send(i);
    { auto done = std::move(tx); }
    for (auto& reader : readers) reader.join();
  });
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
