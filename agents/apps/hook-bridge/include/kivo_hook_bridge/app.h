// The bridge's run: argument reading, hook mode from standard input to the printed
// answer, and the status-line mode. Single-threaded and blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kivo_hook_bridge/delivery.h"
#include "kivo_hook_bridge/envelope.h"

namespace kivo_hook_bridge::app {

// The first argument equal to `name` followed by another: that one, as it stands.
[[nodiscard]] std::optional<std::string> two_argument_option(const std::vector<std::string>& args,
                                                             std::string_view name);

// Everything a run reads from outside, injectable for tests.
struct RunContext {
  ProcessFacts facts;
  int stdin_fd = 0;
  std::optional<std::filesystem::path> home;
  const Clock* clock = &steady_clock();
  DeliveryOptions delivery{};

  // The running process: HOME (else the password database), standard input.
  [[nodiscard]] static RunContext for_process(std::string program_path);
};

// How a run ended. `fatal` is set only when the home directory is needed and unknown:
// the program then stops with that text on standard error and a failure status.
struct RunEnd {
  base::Status status;
  std::optional<std::string> fatal;
};

// One run: `args` with the program path at index 0; what to print is appended to `out`.
[[nodiscard]] RunEnd run(const std::vector<std::string>& args, Clock::TimePoint start, const RunContext& context,
                         std::string& out);

}  // namespace kivo_hook_bridge::app
