// Extension point of the logging facade: receivers of every record that passes the
// level threshold (the test capture sink, an in-app log view).
#pragma once

#include "base/log.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace base::log {

// One record; the views are valid only during `Sink::write`.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// Called from any thread that logs, possibly several at once: implementations
// synchronise themselves, must not throw and must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Adds a sink that receives every later record; adding the same sink twice is a no-op.
void add_sink(std::shared_ptr<Sink> sink);
// Removes the sink; once this returns, no write to it is in progress or will start.
void remove_sink(const std::shared_ptr<Sink>& sink);

}  // namespace base::log
