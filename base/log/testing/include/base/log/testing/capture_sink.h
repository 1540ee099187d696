// A sink for tests that records the level, target and message of every line logged
// while it is installed.
#pragma once

#include "base/log.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::log::testing {

struct CapturedLine {
  Level level = Level::info;
  std::string target;
  std::string message;

  friend bool operator==(const CapturedLine&, const CapturedLine&) = default;
};

// Installed on construction and removed on destruction (or by `remove`). Records
// only lines that pass the current threshold; set it with `set_level`. Thread-safe.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void install();
  void remove();

  [[nodiscard]] std::vector<CapturedLine> lines() const;
  // True when some recorded message contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;
  void clear();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace base::log::testing
