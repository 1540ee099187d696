// A shipped program (`murmex`, `kivo-hook-bridge`) started by a test in a clean
// environment. A sanitizer build's test run carries the sanitizer's options (its
// suppressions, halt_on_error) in the environment; the child needs them as well, and its
// sanitizer writes its report to stderr, or, given a report directory, to files there
// (a test that does not read the child's stderr all along would otherwise block the child
// on a full pipe), so a test that sees an exit it did not expect shows the report.
// For the tests that link base_process.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process/child.h"
#include "base/process/command.h"

namespace base::testing {

// Copies the sanitizers' options of this process, those it has, into `env`; with
// `report_dir`, the child's reports go to files "sanitizer.<pid>" there (sanitizer_reports).
inline process::Environment& pass_sanitizer_options(process::Environment& env,
                                                    const std::filesystem::path& report_dir = {}) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string options = value;
    if (!report_dir.empty()) options += ":log_path=" + (report_dir / "sanitizer").string();
    env.set(name, options);
  }
  return env;
}

// The sanitizer reports a child wrote to `report_dir` (see pass_sanitizer_options).
inline std::string sanitizer_reports(const std::filesystem::path& report_dir) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(report_dir, ec)) {
    if (!entry.path().filename().string().starts_with("sanitizer.")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out += "--- " + entry.path().string() + " ---\n" + text.str();
  }
  return out;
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
