// Tests on files the build makes with optional tools (speech by espeak-ng, noise and
// rooms by sox): without them a developer's run skips such a test; a CI run, where the
// bootstrap installs the tools, fails it instead, so a lost fixture cannot pass as a skip.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace base::testing {

// True in a CI run: CI=true in the environment now, or when the build was configured.
inline bool ci_run() {
#ifdef MURMEX_CONFIGURED_IN_CI
  return true;
#else
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
#endif
}

// True when the test program runs under qemu-user (the arm64 tree's test preset sets
// MURMEX_QEMU_USER), where a few kernel interfaces are not emulated or not the same.
inline bool under_qemu_user() {
  const char* qemu = std::getenv("MURMEX_QEMU_USER");
  return qemu != nullptr && *qemu != '\0';
}

// True when the kernel runs this program itself, not an emulator running it: then
// /proc/<pid>/exe of a child names this program, and the kernel's counts of a thread (its
// context switches) are the program's. Under qemu-user neither holds: the kernel runs the
// emulator, whose own locks and steps switch the guest's threads. Looked at once, on a
// child that waits until the parent has read its link.
inline bool kernel_runs_this_program() {
  static const bool direct = [] {
    std::error_code ec;
    const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
    int hold[2];
    if (ec || ::pipe(hold) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(hold[1]);
      char byte = 0;
      (void)::read(hold[0], &byte, 1);  // the parent's end closes once it has looked
      ::_exit(0);
    }
    ::close(hold[0]);
    bool same = false;
    if (child > 0) {
      const auto seen = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      same = !ec && seen == own;
    }
    ::close(hold[1]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return same;
  }();
  return direct;
}

}  // namespace base::testing

// Ends the current test for want of its fixtures: a skip, or under CI a failure. `why`
// is streamed (it may be a chain of `<<`).
#define MURMEX_MISSING_FIXTURES(why)                                                        \
  do {                                                                                      \
    if (::base::testing::ci_run()) {                                                        \
      GTEST_FAIL() << why << " (CI=true: the bootstrap installs espeak-ng and sox)";       \
    } else {                                                                                \
      GTEST_SKIP() << why;                                                                  \
    }                                                                                       \
  } while (0)

// Skips the current test under qemu-user, saying which emulated interface it needs. The
// reason starts with "qemu-user:", the mark every such skip carries in the test log.
#define MURMEX_SKIP_UNDER_QEMU(why)                                  \
  do {                                                               \
    if (::base::testing::under_qemu_user()) {                       \
      GTEST_SKIP() << "qemu-user: " << why;                          \
    }                                                                \
  } while (0)
