// Helpers shared by the base_process tests: a temporary directory and file makers.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace base::process::testing {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmex-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `name` with permission bits `mode`.
  std::filesystem::path write(const std::string& name, const std::string& content, mode_t mode) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Every child a test started has been reaped: this process has none left.
inline void expect_no_children() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The soft limit `name` has in a /proc/<pid>/limits text ("1024", "unlimited").
inline std::string soft_limit(const std::string& limits, const std::string& name) {
  const auto at = limits.find(name);
  if (at == std::string::npos) return "";
  const auto start = limits.find_first_not_of(' ', at + name.size());
  const auto end = limits.find(' ', start);
  return start == std::string::npos ? "" : limits.substr(start, end - start);
}

}  // namespace base::process::testing
