// What to start as a child process: program, arguments, working directory, environment
// and standard input, plus the PATH lookup the launcher uses for bare program names.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {

// The environment a child starts with: the parent's (optionally with variables set or
// removed) or a clean one holding only what `set` adds. A value type; building it reads
// nothing from the process, the parent's variables are read when the child starts.
class Environment {
 public:
  // Default: the parent's environment unchanged.
  Environment() = default;

  [[nodiscard]] static Environment inherit() { return Environment(true); }
  [[nodiscard]] static Environment clean() { return Environment(false); }

  // Sets `name` to `value` in the child, replacing an inherited value. The last call for
  // a name wins. Names and values are checked when the child starts.
  Environment& set(std::string_view name, std::string_view value);
  // Leaves `name` out of the child's environment (inherited or set before).
  Environment& remove(std::string_view name);

  [[nodiscard]] bool inherits() const { return inherit_; }

  // The child's entries ("NAME=value") given the parent's block (`environ`, may be
  // null). Inherited entries keep their order (the first of duplicate names wins, as
  // getenv does) and set ones follow by name; entries without '=' are dropped.
  [[nodiscard]] std::vector<std::string> resolve(const char* const* parent) const;

  // The value `name` has in the child given the parent's block, if any.
  [[nodiscard]] std::optional<std::string> get(std::string_view name, const char* const* parent) const;

  // Checks every set name and value: names non-empty without '=' or NUL, values without
  // NUL. Returns the first offending description ("invalid environment variable name `A=B`").
  [[nodiscard]] std::optional<std::string> invalid_entry() const;

 private:
  explicit Environment(bool inherit) : inherit_(inherit) {}

  bool inherit_ = true;
  // nullopt marks a removal.
  std::map<std::string, std::optional<std::string>, std::less<>> changes_;
};

// A program to start with an explicit argument list; nothing is ever handed to a shell,
// so every argument reaches the child byte for byte (spaces, quotes, $, ; and newlines).
struct Command {
  // A path (anything containing '/', made absolute against the current directory) or a
  // bare name looked up on the PATH of the child's environment (`env`); a bare name is
  // not found when that environment has no PATH.
  std::string program{};
  // Arguments after argv[0] (the launcher sets argv[0] to the resolved path).
  std::vector<std::string> args{};
  // Directory the child starts in; the parent's current directory when empty.
  std::optional<std::filesystem::path> working_dir{};
  Environment env{};
  // Bytes written to the child's standard input. `run` closes stdin after them (and gives
  // /dev/null when there are none); a `Child` writes them first and keeps stdin open.
  std::optional<std::string> input{};
};

// The first executable regular file named `name` in the ':'-separated directories of
// `path_value`. Empty and relative entries are skipped (they would search the current
// directory), as are names that are empty or contain '/'. Does not block beyond stat.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                                   std::string_view path_value);

}  // namespace base::process
