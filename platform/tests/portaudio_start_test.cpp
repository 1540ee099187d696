// The PortAudio backend's start on a machine too loaded for PortAudio's audio thread to
// come up within the second its start waits for it. This program passes every thread it
// creates through its own pthread_create, which can hold the next new thread back before
// it runs: so the thread a start creates is late as on a loaded machine, on purpose and
// for as long as the test says. A program of its own, since that replaces the function
// for the whole process.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio_devices.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURMEX_SANITIZER_THREADS 1  // the sanitizer's runtime has its own pthread_create
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<int> created{0};
std::atomic<int> hold_next_ms{0};

}  // namespace

#ifndef MURMEX_SANITIZER_THREADS
namespace {

struct Held {
  void* (*run)(void*);
  void* arg;
  int hold_ms;
};

void* held_start(void* p) {
  const Held held = *static_cast<Held*>(p);
  delete static_cast<Held*>(p);
  // usleep is a cancellation point: a start that gave up on the thread cancels it here.
  if (held.hold_ms > 0) ::usleep(static_cast<useconds_t>(held.hold_ms) * 1000);
  return held.run(held.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (counting.load()) created.fetch_add(1);
  auto* held = new Held{run, arg, hold_next_ms.exchange(0)};
  const int rc = real(thread, attr, held_start, held);
  if (rc != 0) delete held;
  return rc;
}
#endif

namespace {

// The first start's audio thread comes up after 1.5 s, past PortAudio's wait: that start
// times out, and the backend starts once more. The second thread runs at once unless the
// machine holds it up too; then the second start times out as well, and there is no
// third. Either way exactly two starts, and a stream that started delivers.
TEST(PortAudioStart, StartsOnceMoreWhenItsAudioThreadCameUpTooLate) {
#ifdef MURMEX_SANITIZER_THREADS
  GTEST_SKIP() << "the sanitizer's pthread_create is not to be replaced";
#endif
  auto host = platform::audio::default_audio_host();
  auto input = host->default_input_device();
  if (!input) GTEST_SKIP() << "no default input on this machine";
  auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  std::atomic<std::size_t> blocks{0};
  auto stream = input->build_input_stream({config->channels, config->sample_rate},
                                          [&](std::span<const float>) { blocks.fetch_add(1); },
                                          [](const std::string&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error();

  created = 0;
  hold_next_ms = 1500;
  counting = true;
  auto played = (*stream)->play();
  counting = false;
  EXPECT_EQ(created.load(), 2) << "one audio thread per start: the late one's and one more";
  if (played) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (blocks.load() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(blocks.load(), 0U) << "the second start captures";
  } else {
    EXPECT_EQ(played.error(), "Wait timed out") << "only a second late thread fails the start";
  }
  EXPECT_TRUE((*stream)->pause().has_value());
}

}  // namespace
