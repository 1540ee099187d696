// SendMessageRequest: one message for an agent's process (its text, and optionally
// the working directory and the model it should run with).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kivo_tovik_core::traits::process {

// The default value has empty text, no directory and no model.
struct SendMessageRequest {
  std::string text;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> model;

  friend bool operator==(const SendMessageRequest&, const SendMessageRequest&) = default;
};

}  // namespace kivo_tovik_core::traits::process
