// A scriptable, recording fake of the keyboard input sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_sources.h"

namespace platform::fake {

// Holds the enabled sources and the current one. A successful selection makes the
// source current after `polls_until_current` further reads of the current source (0: at
// once; none: never). Thread-safe.
class FakeInputSources final : public InputSources {
 public:
  void set_sources(std::vector<InputSource> sources);
  void set_current(std::optional<std::string> id);
  void fail_list(bool fail);
  void set_select_status(std::int32_t status);
  void set_polls_until_current(std::optional<std::size_t> polls);

  [[nodiscard]] std::vector<std::string> selections() const;
  [[nodiscard]] std::size_t current_reads() const;

  base::Result<std::vector<InputSource>> enabled_sources() override;
  std::optional<std::string> current_source_id() override;
  std::int32_t select_source(std::string_view id) override;

 private:
  mutable std::mutex mu_;
  std::vector<InputSource> sources_;
  std::optional<std::string> current_;
  bool fail_list_ = false;
  std::int32_t select_status_ = 0;
  std::optional<std::size_t> polls_until_current_ = 0;
  std::optional<std::string> pending_;
  std::size_t pending_polls_ = 0;
  std::vector<std::string> selections_;
  std::size_t current_reads_ = 0;
};

}  // namespace platform::fake
