// The scriptable fake of the keyboard input sources.
#include "platform/fake/input_sources.h"

namespace platform::fake {

void FakeInputSources::set_sources(std::vector<InputSource> sources) {
  std::lock_guard lock(mu_);
  sources_ = std::move(sources);
}
void FakeInputSources::set_current(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  current_ = std::move(id);
  pending_.reset();
}
void FakeInputSources::fail_list(bool fail) {
  std::lock_guard lock(mu_);
  fail_list_ = fail;
}
void FakeInputSources::set_select_status(std::int32_t status) {
  std::lock_guard lock(mu_);
  select_status_ = status;
}
void FakeInputSources::set_polls_until_current(std::optional<std::size_t> polls) {
  std::lock_guard lock(mu_);
  polls_until_current_ = polls;
}
std::vector<std::string> FakeInputSources::selections() const {
  std::lock_guard lock(mu_);
  return selections_;
}
std::size_t FakeInputSources::current_reads() const {
  std::lock_guard lock(mu_);
  return current_reads_;
}

base::Result<std::vector<InputSource>> FakeInputSources::enabled_sources() {
  std::lock_guard lock(mu_);
  if (fail_list_) return base::fail("Failed to list input methods");
  return sources_;
}

std::optional<std::string> FakeInputSources::current_source_id() {
  std::lock_guard lock(mu_);
  ++current_reads_;
  if (pending_) {
    if (pending_polls_ == 0) {
      current_ = std::exchange(pending_, std::nullopt);
    } else {
      --pending_polls_;
    }
  }
  return current_;
}

std::int32_t FakeInputSources::select_source(std::string_view id) {
  std::lock_guard lock(mu_);
  selections_.emplace_back(id);
  if (select_status_ != 0) return select_status_;
  bool found = false;
  for (const auto& source : sources_) found = found || source.id == id;
  if (!found) return -50;
  if (!polls_until_current_) return 0;  // never becomes current
  if (*polls_until_current_ == 0) {
    current_ = std::string(id);
  } else {
    pending_ = std::string(id);
    pending_polls_ = *polls_until_current_ - 1;
  }
  return 0;
}

}  // namespace platform::fake
