// Environment resolution for children and the PATH lookup of bare program names.
#include "base/process/command.h"

#include <unistd.h>

#include <set>
#include <system_error>

namespace base::process {

Environment& Environment::set(std::string_view name, std::string_view value) {
  changes_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

Environment& Environment::remove(std::string_view name) {
  changes_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

std::vector<std::string> Environment::resolve(const char* const* parent) const {
  std::vector<std::string> entries;
  if (inherit_ && parent != nullptr) {
    std::set<std::string_view> seen;
    for (const char* const* it = parent; *it != nullptr; ++it) {
      const std::string_view entry(*it);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      const std::string_view name = entry.substr(0, eq);
      if (!seen.insert(name).second) continue;
      if (changes_.contains(name)) continue;
      entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : changes_) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::optional<std::string> Environment::get(std::string_view name, const char* const* parent) const {
  if (const auto it = changes_.find(name); it != changes_.end()) return it->second;
  if (!inherit_ || parent == nullptr) return std::nullopt;
  for (const char* const* it = parent; *it != nullptr; ++it) {
    const std::string_view entry(*it);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Environment::invalid_entry() const {
  for (const auto& [name, value] : changes_) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return "invalid environment variable name `" + name + "`";
    }
    if (value && value->find('\0') != std::string::npos) {
      return "environment variable " + name + " contains a NUL byte";
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const auto colon = path_value.find(':');
    const std::string_view dir = path_value.substr(0, colon);
    // Only absolute entries: an empty or relative one would search wherever we happen
    // to be, which lets a file dropped in the working directory shadow a real tool.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace base::process
