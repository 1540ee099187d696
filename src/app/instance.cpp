// The one-instance lock and the bring-forward socket beside it.
#include "app_lib/instance.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_lib/app_handle.h"
#include "base/log.h"

namespace app_lib::instance {
namespace {

constexpr base::log::Target kInstanceLog{"app_lib::instance"};
constexpr std::string_view kRequest = "bring-forward\n";
constexpr std::string_view kAnswer = "ok\n";

std::string errno_text() { return std::strerror(errno); }

base::Result<sockaddr_un> socket_address(const std::filesystem::path& dir, std::string_view name = "instance.sock") {
  const std::string path = (dir / name).string();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return base::fail("instance socket", "path too long: " + path);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline (at most 64 bytes); empty on timeout, error or end.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.push_back(c);
    if (c == '\n') return line;
  }
  return {};
}

}  // namespace

std::filesystem::path instance_dir(const char* runtime_dir, const base::Paths& paths) {
  if (runtime_dir != nullptr && *runtime_dir == '/') return std::filesystem::path(runtime_dir) / "murmex";
  return paths.config_dir() / kAppIdentifier;
}

base::Result<std::unique_ptr<PrimaryInstance>> acquire(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return base::fail("create " + dir.string(), error.message());
  // Only the directory this user owns is narrowed; a shared parent is left alone.
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0 && info.st_uid == ::getuid()) (void)::chmod(dir.c_str(), 0700);
  const auto lock_path = dir / "instance.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail("open " + lock_path.string(), errno_text());
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) return nullptr;
    return base::fail("lock " + lock_path.string(), std::strerror(cause));
  }
  // The holder's pid, for a person looking at the file; nothing reads it back.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::make_unique<PrimaryInstance>(dir, fd);
}

PrimaryInstance::~PrimaryInstance() {
  stop_listening();
  ::close(lock_fd_);
}

base::Status PrimaryInstance::listen(std::function<void()> bring_forward) {
  auto address = socket_address(dir_);
  if (!address) return std::unexpected(address.error());
  auto staged = socket_address(dir_, "instance.sock.new");
  if (!staged) return std::unexpected(staged.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("instance socket", errno_text());
  // The lock is ours, so socket files left here belong to a run that ended. The socket is
  // bound under a name of its own and takes its place once only its owner may use it: it
  // never shows with the mode the umask gave it.
  (void)::unlink(address->sun_path);
  (void)::unlink(staged->sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*staged), sizeof *staged) != 0 ||
      ::chmod(staged->sun_path, 0600) != 0 || ::rename(staged->sun_path, address->sun_path) != 0 ||
      ::listen(fd, 8) != 0) {
    const std::string cause = errno_text();
    ::close(fd);
    return base::fail("listen on " + std::string(address->sun_path), cause);
  }
  listen_fd_ = fd;
  bring_forward_ = std::move(bring_forward);
  server_ = std::thread([this] { serve(); });
  return {};
}

void PrimaryInstance::serve() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      kInstanceLog.warn("instance socket: refused a caller of uid {}", peer.uid);
      ::close(client);
      continue;
    }
    set_timeout(client, std::chrono::seconds(1));
    if (read_line(client) == kRequest) {
      kInstanceLog.info("a second start asked to bring the main window forward");
      if (bring_forward_) bring_forward_();
      (void)write_all(client, kAnswer);
    }
    ::close(client);
  }
}

void PrimaryInstance::stop_listening() {
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (auto address = socket_address(dir_)) (void)::unlink(address->sun_path);
}

base::Status ask_to_bring_forward(const std::filesystem::path& dir, std::chrono::milliseconds bound) {
  auto address = socket_address(dir);
  if (!address) return std::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The first may still be starting: its socket appears once it is up.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail("instance socket", errno_text());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    set_timeout(fd, left);
    const bool answered = write_all(fd, kRequest) && read_line(fd) == kAnswer;
    ::close(fd);
    if (answered) return {};
    break;
  }
  return base::fail("not answering");
}

}  // namespace app_lib::instance
