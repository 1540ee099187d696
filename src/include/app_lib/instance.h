// One running `murmex` per user: an exclusive flock on `instance.lock` in the user's
// runtime directory ($XDG_RUNTIME_DIR/murmex, else the configuration directory), and a
// Unix socket `instance.sock` beside it (0600, callers of another uid refused) over which
// a second start asks the first to bring its main window forward.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/paths.h"

namespace app_lib::instance {

// $XDG_RUNTIME_DIR/murmex when XDG_RUNTIME_DIR is an absolute path, else the
// application's configuration directory. `runtime_dir` is the variable's value.
[[nodiscard]] std::filesystem::path instance_dir(const char* runtime_dir, const base::Paths& paths);

// The lock of the running instance, held until destroyed (or until the process ends:
// a lock left by a killed process is free again).
class PrimaryInstance {
 public:
  PrimaryInstance(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Listens on the socket; each accepted request from this user's uid runs
  // `bring_forward` on the listening thread and is answered once it returns.
  [[nodiscard]] base::Status listen(std::function<void()> bring_forward);
  // Closes and removes the socket; the lock stays until destruction.
  void stop_listening();
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  void serve();

  std::filesystem::path dir_;
  int lock_fd_;
  int listen_fd_ = -1;
  std::function<void()> bring_forward_;
  std::thread server_;
};

// Takes the lock in `dir` (created 0700 when missing). nullptr when another process
// holds it; an error when the directory or the file cannot be made.
[[nodiscard]] base::Result<std::unique_ptr<PrimaryInstance>> acquire(const std::filesystem::path& dir);

// Asks the instance holding the lock in `dir` to bring its main window forward,
// waiting at most `bound` for its socket to accept and answer. Error: "not answering"
// when it does not within the bound.
[[nodiscard]] base::Status ask_to_bring_forward(const std::filesystem::path& dir, std::chrono::milliseconds bound);

}  // namespace app_lib::instance
