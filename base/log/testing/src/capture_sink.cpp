// The test capture sink: a locked vector of the lines it was given.
#include "base/log/testing/capture_sink.h"

#include "base/log/sink.h"

#include <algorithm>
#include <mutex>

namespace base::log::testing {

class CaptureSink::State final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }

  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) { install(); }

CaptureSink::~CaptureSink() { remove(); }

void CaptureSink::install() { add_sink(state_); }

void CaptureSink::remove() { remove_sink(state_); }

std::vector<CapturedLine> CaptureSink::lines() const { return state_->lines(); }

bool CaptureSink::contains(std::string_view text) const {
  const auto all = lines();
  return std::ranges::any_of(all, [&](const CapturedLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

void CaptureSink::clear() { state_->clear(); }

}  // namespace base::log::testing
