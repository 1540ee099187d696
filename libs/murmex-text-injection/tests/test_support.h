// Shared test helpers: temporary directories, fake executables written as shell
// scripts, file polling, a manual clock and a scripted desktop focus layer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murmex_text_injection/host.h"

namespace mti_test {

// A short private directory under /tmp (tmux socket paths must stay short).
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/mti-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An executable /bin/sh script at `path`.
inline void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A fake tool that appends its arguments (one per line, then "--end--") and the named
// environment variable ("<unset>" when absent) to `log`, prints `stdout_file` if it
// exists, and exits with `code`.
inline void write_recorder(const std::string& path, const std::string& log, const std::string& env_name,
                           const std::string& stdout_file = "/nonexistent", int code = 0,
                           const std::string& stderr_text = "") {
  write_script(path, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                     "if [ \"${" + env_name + "+set}\" = set ]; then printf 'env=%s\\n' \"$" + env_name +
                         "\" >> '" + log + "'; else printf 'env=<unset>\\n' >> '" + log + "'; fi\n"
                     "printf -- '--end--\\n' >> '" + log + "'\n"
                     "[ -f '" + stdout_file + "' ] && /bin/cat '" + stdout_file + "'\n"
                     "printf '%s' '" + stderr_text + "' >&2\n"
                     "exit " + std::to_string(code) + "\n");
}

// Polls until `path` holds `expected` (or 10 s pass) and returns what it holds.
inline std::string wait_for_content(const std::string& path, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string now = read_file(path);
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = read_file(path);
  }
  return now;
}

// Moves only when slept on; records every pause.
class ManualClock final : public murmex_text_injection::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::scoped_lock lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::scoped_lock lock(mutex_);
    pauses_.push_back(duration);
    now_ += duration;
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const {
    std::scoped_lock lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> pauses_;
};

// Answers scripted results and counts calls.
class FakeDesktop final : public murmex_text_injection::DesktopFocus {
 public:
  base::Status activate_app(const murmex_text_injection::DesktopAppIdentity& identity) override {
    activated.push_back(identity);
    return activate_result;
  }
  base::Status frontmost_matches(const murmex_text_injection::DesktopAppIdentity& identity) override {
    checked.push_back(identity);
    return frontmost_result;
  }
  base::Status activate_terminal_window(std::optional<std::uint32_t> process_id,
                                        const std::optional<std::string>& tty) override {
    terminals.emplace_back(process_id, tty);
    return terminal_result;
  }
  base::Status terminal_result{};
  std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::string>>> terminals;
  base::Result<std::string> front_window_title() override {
    ++title_reads;
    return title_result;
  }
  base::Status activate_result{};
  base::Status frontmost_result{};
  base::Result<std::string> title_result{};
  std::size_t title_reads = 0;
  std::vector<murmex_text_injection::DesktopAppIdentity> activated;
  std::vector<murmex_text_injection::DesktopAppIdentity> checked;
};

}  // namespace mti_test
