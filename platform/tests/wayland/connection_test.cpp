// The Wayland connection against a real headless sway: its globals, jobs from other
// threads, a global withdrawn while connected, and errors named.
#include "wayland/connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <set>
#include <thread>

#include "base/runtime/testing/threads.h"
#include "sway_fixture.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace platform::wayland {
namespace {

using base::rt::testing::voluntary_switches;
using detail::Connection;
using testing::Sway;

std::unique_ptr<Sway> start_sway() {
  auto sway = Sway::start();
  if (!sway) {
    if (testing::skip_without_sway()) return nullptr;
    ADD_FAILURE() << sway.error();
    return nullptr;
  }
  return std::move(*sway);
}

TEST(WaylandConnection, ListsTheCompositorsGlobalsAndBindsItsSeat) {
  auto sway = start_sway();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto c = Connection::open(sway->display());
  ASSERT_TRUE(c) << c.error();
  std::set<std::string> names;
  for (const auto& g : (*c)->globals()) {
    EXPECT_GT(g.version, 0u) << g.interface;
    names.insert(g.interface);
  }
  for (const char* wanted : {"wl_compositor", "wl_seat", "wl_output", "zwp_virtual_keyboard_manager_v1",
                             "zwlr_data_control_manager_v1", "zwlr_foreign_toplevel_manager_v1"}) {
    EXPECT_TRUE(names.count(wanted)) << wanted;
  }
  EXPECT_FALSE((*c)->global("ext_data_control_manager_v1"));
  bool seat = false;
  ASSERT_TRUE((*c)->run([&] { seat = (*c)->seat() != nullptr && (*c)->roundtrip(); }));
  EXPECT_TRUE(seat);
}

TEST(WaylandConnection, RunsJobsFromManyThreadsOnItsOwn) {
  auto sway = start_sway();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto c = Connection::open(sway->display());
  ASSERT_TRUE(c) << c.error();
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::thread::id owner;
  ASSERT_TRUE((*c)->run([&] { owner = std::this_thread::get_id(); }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        (*c)->run([&] {
          if (std::this_thread::get_id() != owner) ++elsewhere;
          // A job may run a job of its own: it runs at once.
          (*c)->run([&] { ++ran; });
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Idle, the connection's thread sleeps until something happens; a job still wakes it,
// and so does the stop at the end. The pause gives a thread that wakes on a timer time
// to do so; a thread that sleeps passes however long it takes.
TEST(WaylandConnection, AnIdleConnectionsThreadSleepsUntilAJobComes) {
  auto sway = start_sway();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto c = Connection::open(sway->display());
  ASSERT_TRUE(c) << c.error();
  pid_t thread = 0;
  ASSERT_TRUE((*c)->run([&] {
    thread = static_cast<pid_t>(::gettid());
    (void)(*c)->roundtrip();  // what the compositor announces at the start is in
  }));
  ASSERT_TRUE(base::rt::testing::comes_to_sleep(thread));
  const long before = voluntary_switches(thread);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(voluntary_switches(thread) - before, 2);  // a lock taken on its way to sleep at most
  bool ran = false;
  ASSERT_TRUE((*c)->run([&] { ran = (*c)->roundtrip(); }));
  EXPECT_TRUE(ran);
}

TEST(WaylandConnection, SeesAGlobalAddedWhileConnected) {
  auto sway = start_sway();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto c = Connection::open(sway->display());
  ASSERT_TRUE(c) << c.error();
  const auto outputs = [&] {
    int n = 0;
    for (const auto& g : (*c)->globals()) n += g.interface == "wl_output";
    return n;
  };
  ASSERT_EQ(outputs(), 1);
  ASSERT_TRUE(sway->swaymsg({"create_output"}));
  for (int i = 0; i < 100 && outputs() == 1; ++i) (*c)->run([&] { (*c)->roundtrip(); });
  EXPECT_EQ(outputs(), 2);
}

TEST(WaylandConnection, NamesAProtocolErrorAndRunsNoJobAfterIt) {
  auto sway = start_sway();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto c = Connection::open(sway->display());
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->run([&] {
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        (*c)->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    ASSERT_NE(manager, nullptr);
    auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, (*c)->seat());
    // A key before any keymap is a protocol error.
    zwp_virtual_keyboard_v1_key(keyboard, 0, 30, 1);
    EXPECT_FALSE((*c)->roundtrip());
    // Our objects go all the same (their requests reach nobody now).
    zwp_virtual_keyboard_v1_destroy(keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
  }));
  EXPECT_TRUE((*c)->broken());
  EXPECT_NE((*c)->error().find("wayland display " + sway->display() + ": protocol error 0 on zwp_virtual_keyboard_v1"),
            std::string::npos)
      << (*c)->error();
  EXPECT_FALSE((*c)->run([] {}));
}

TEST(WaylandConnection, FailsNamedWithoutACompositorOrWhenItNeverAnswers) {
  const auto missing = Connection::open("/nonexistent/wayland-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "connect to wayland display /nonexistent/wayland-9: No such file or directory");

  // A socket that takes the connection and never speaks: the first round trip gives up.
  char dir[] = "/tmp/mx-wl-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/wayland-0";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  const auto silent = Connection::open(path);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "connect to wayland display " + path + ": the compositor did not answer within 2 s");
  ::close(server);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace platform::wayland
