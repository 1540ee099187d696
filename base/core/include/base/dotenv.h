// `.env` files: a pure parser and loaders that set the variables a file defines
// without overriding those already in the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace base::dotenv {

struct Entry {
  std::string key;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Parses `.env` text into its entries, in file order (a repeated key appears twice).
// Each line is `[export ]KEY=VALUE`; keys are [A-Za-z_][A-Za-z0-9_.]*, with spaces or
// tabs allowed around '='. Blank lines and lines starting with '#' are skipped.
//  - 'single quoted' values are literal;
//  - "double quoted" values take the escapes \n \r \t \\ \" \' \$ (other backslashes
//    stay as written) and substitute $NAME and ${NAME};
//  - unquoted values end at a '#' that follows a space or tab, are trimmed, substitute
//    $NAME and ${NAME}, and take \$ for a literal '$'.
// Quoted values may span lines. A substitution reads `env` first, then the entries
// above it; an unknown name gives "". All substitutions of a file together give at most
// 4 MiB ("substitutions expand to more than 4194304 bytes"). Errors read "invalid .env file: line N: <reason>"
// and never quote the line, which may hold a secret.
[[nodiscard]] Result<std::vector<Entry>> parse(std::string_view text, const EnvLookup& env);

// Reads and parses `path`, then sets each variable that is not already set (the first
// definition in the file wins). Uses setenv: call it at start-up, before other threads
// read the environment.
[[nodiscard]] Status load(const std::filesystem::path& path);

// The first `filename` found in `start` or one of its parents.
[[nodiscard]] std::optional<std::filesystem::path> find(const std::filesystem::path& start,
                                                        std::string_view filename = ".env");

// Finds `.env` from the current directory upwards and loads it; returns the file used.
// Error: "load .env: no .env file in <dir> or its parents", or the load error.
[[nodiscard]] Result<std::filesystem::path> load_nearest();

}  // namespace base::dotenv
