// A shipped program (`murmex`, `kivo-hook-bridge`) started by a test in a clean
// environment. A sanitizer build's test run carries the sanitizer's options (its
// suppressions, halt_on_error) in the environment; the child needs them as well, and its
// sanitizer writes the report to stderr just before it exits, so a test that sees an
// exit it did not expect shows what the child wrote there.
// For the tests that link base_process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

#include "base/process/child.h"
#include "base/process/command.h"

namespace base::testing {

// Copies the sanitizers' options of this process, those it has, into `env`.
inline process::Environment& pass_sanitizer_options(process::Environment& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.set(name, value);
  }
  return env;
}

// Child options that keep the child's stderr: room for a debug log of a whole test and
// the sanitizer's report after it.
inline process::ChildOptions capturing_stderr() {
  return {.stderr_mode = process::ChildStderr::kCapture, .stderr_cap = std::size_t{32} << 20};
}

// The last `max` bytes the child wrote to stderr (captured), for a failure message.
inline std::string child_output(const process::Child& child, std::size_t max = std::size_t{256} << 10) {
  std::string out = child.stderr_data();
  if (out.size() > max) out = "[...]\n" + out.substr(out.size() - max);
  if (child.stderr_truncated()) out += "\n[stderr beyond the capture dropped]";
  return "--- child's stderr ---\n" + out + "\n--- end ---";
}

}  // namespace base::testing
