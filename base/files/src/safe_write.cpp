// Crash-safe whole-file replacement and the per-file lock table.
#include "base/files/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>

namespace base::files {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on links in one resolution (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::mutex& mutex_of(const fs::path& path) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code error;
  fs::path key = fs::absolute(path, error);
  if (error) key = path;
  std::lock_guard lock(table_mu);
  auto& slot = table[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Result<fs::path> follow_links(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return fail(current.string(), errno_text(errno));
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return fail(current.string(), errno_text(errno));
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fail(path.string(), "too many levels of symbolic links");
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Status replace_file(const fs::path& path, std::string_view text, ReplaceOptions options) {
  auto followed = follow_links(path);
  if (!followed) return fail(followed.error());
  const fs::path target = *followed;
  mode_t mode = options.new_file_mode;
  std::optional<gid_t> group;
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return fail(target.string() + " is not a regular file");
    mode = info.st_mode & 07777;
    if (info.st_gid != ::getegid()) group = info.st_gid;
  } else if (errno != ENOENT) {
    return fail(errno_text(errno));
  }

  static std::atomic<unsigned> counter{0};
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temp = dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter++) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  Status written = write_all(fd, text);
  if (written && group) (void)::fchown(fd, static_cast<uid_t>(-1), *group);  // only where we may
  // The mode is set on the descriptor (after the group, which may clear set-id bits), so
  // the umask does not narrow it.
  if (written && ::fchmod(fd, mode) != 0) written = fail(errno_text(errno));
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself reaches the disk once the folder is synced.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

FileLock::FileLock(const fs::path& path) {
  auto followed = follow_links(path);
  lock_ = std::unique_lock(mutex_of(followed ? *followed : path));
}

}  // namespace base::files
