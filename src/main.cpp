// The `murmex` program entry: log level, `.env`, the async runtime, then the main
// thread waits for SIGINT or SIGTERM and shuts the runtime down cleanly.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <pthread.h>

#include "base/dotenv.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime/runtime.h"

namespace {

constexpr base::log::Target kLog{"murmex"};

// The signals that end the program. They are blocked in every thread (the mask is
// inherited by threads created later) and taken synchronously by the main thread.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::optional<std::filesystem::path> log_directory() {
  auto paths = base::Paths::from_environment();
  if (!paths) return std::nullopt;
  return paths->data_dir() / "murmex" / "logs";
}

int run(base::log::Level level) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A missing or unreadable `.env` is not an error: the environment stands as it is.
  (void)base::dotenv::load_nearest();

  if (auto logging = base::log::init({.level = level, .log_dir = log_directory()}); !logging) {
    // Logging still reaches standard error; only the file is missing.
    kLog.warn("log file unavailable: {}", logging.error());
  }

  base::rt::Runtime runtime;
  kLog.info("murmex started with {} runtime workers", runtime.worker_count());

  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  kLog.info("received signal {}, shutting down", signal);
  runtime.shutdown();
  kLog.info("murmex stopped");
  base::log::flush();
  return EXIT_SUCCESS;
}

}  // namespace

int main() {
  try {
    return run(base::log::level_from_env());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmex: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
