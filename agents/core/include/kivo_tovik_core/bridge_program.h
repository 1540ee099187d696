// The hook bridge program as the agents' managed hook entries run it: its file name,
// where it is found (beside the running executable), and the shell word that names it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_tovik_core::bridge_program {

// The bridge program's file name.
inline constexpr std::string_view kBridgeProgram = "kivo-hook-bridge";

// The directory of the running executable (from /proc/self/exe), if known.
[[nodiscard]] std::optional<std::filesystem::path> executable_directory();

// One shell word: `path` in single quotes, each quote inside written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view path);

// The quoted path of kivo-hook-bridge in `dir` when an entry of that name exists there
// (its metadata readable, links followed); nothing otherwise.
[[nodiscard]] std::optional<std::string> bridge_command_in(const std::optional<std::filesystem::path>& dir);

// The word that starts a managed command: the quoted bridge in `dir` (the running
// executable's by default), else the bare name "kivo-hook-bridge".
[[nodiscard]] std::string bridge_binary_path(const std::optional<std::filesystem::path>& dir);
[[nodiscard]] std::string bridge_binary_path();

}  // namespace kivo_tovik_core::bridge_program
