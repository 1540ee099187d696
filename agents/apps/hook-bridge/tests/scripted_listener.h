// A scripted hook-socket peer for tests: binds a Unix socket, accepts one connection,
// reads the envelope frame and then answers as told. Runs on its own thread.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "kivo_tovik_core/hooks/frame_io.h"
#include "kivo_tovik_protocol/frame.h"

namespace bridge_test {

enum class Script {
  kAnswer,      // write `answer` (raw bytes) after reading the envelope, then close
  kClose,       // close after reading the envelope
  kSilence,     // keep the connection open without writing until the listener ends
  kNeverRead,   // accept nothing and read nothing until the listener ends
};

class ScriptedListener {
 public:
  ScriptedListener(const std::filesystem::path& path, Script script, std::string answer = {})
      : path_(path), script_(script), answer_(std::move(answer)) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    bound_ = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(listen_fd_, 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedListener() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    std::filesystem::remove(path_);
  }
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }
  // The envelope payload read (empty when none arrived); waits for the serving thread.
  [[nodiscard]] std::string received() { return received_.get_future().get(); }

 private:
  void serve() {
    if (script_ == Script::kNeverRead) {
      while (!stop_) ::usleep(1000);
      received_.set_value({});
      return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      received_.set_value({});
      return;
    }
    auto payload = kivo_tovik_core::hooks::frame_io::read_frame(fd, 1 << 24);
    received_.set_value(payload.value_or(""));
    if (script_ == Script::kAnswer) (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (script_ == Script::kSilence) {
      while (!stop_) ::usleep(1000);
    }
    ::close(fd);
  }

  std::filesystem::path path_;
  Script script_;
  std::string answer_;
  int listen_fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::promise<std::string> received_;
  std::thread thread_;
};

}  // namespace bridge_test
