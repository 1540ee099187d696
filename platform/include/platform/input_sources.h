// Keyboard input sources (input methods and layouts): the enabled sources, the current
// one, and selecting one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One enabled input source as the system describes it; each property may be missing.
struct InputSource {
  std::optional<std::string> id;              // the input source identifier
  std::optional<std::string> localized_name;  // its localized name
  bool select_capable = false;                // whether it may be made current
  friend bool operator==(const InputSource&, const InputSource&) = default;
};

// Must be used on the main thread (callers go through the main-thread queue). Texts are
// UTF-8 with invalid sequences replaced.
class InputSources {
 public:
  virtual ~InputSources() = default;
  // The enabled sources, in the system's order; "Failed to list input methods" when the
  // system gives no list.
  [[nodiscard]] virtual base::Result<std::vector<InputSource>> enabled_sources() = 0;
  // The identifier of the current keyboard input source, none when it has none.
  [[nodiscard]] virtual std::optional<std::string> current_source_id() = 0;
  // Selects the first enabled source with exactly this identifier; the system's status
  // (0 on success). Becoming current may take a while after a success.
  [[nodiscard]] virtual std::int32_t select_source(std::string_view id) = 0;
};

// This machine's input sources: Linux has no such service here (no list, no current
// source, every selection refused).
[[nodiscard]] std::shared_ptr<InputSources> system_input_sources();

}  // namespace platform
