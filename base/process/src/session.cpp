// Starting children and driving their pipes on an io_context.
#include "session.h"

#include "clean_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace base::process::detail {

std::string describe_errno(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() = static_cast<char>(text.front() - 'A' + 'a');
  return text;
}

namespace {

std::string describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() = static_cast<char>(text.front() - 'A' + 'a');
  return text;
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above stderr so that the child's dup2 onto 0, 1 and 2 can never
// overwrite one of its own sources (possible when this process runs with 0-2 closed).
Result<Fd> above_stderr(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail("dup", describe_errno(errno));
  return Fd(moved);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", describe_errno(errno));
  PipeEnds ends{Fd(fds[0]), Fd(fds[1])};
  auto read = above_stderr(std::move(ends.read));
  if (!read) return std::unexpected(read.error());
  auto write = above_stderr(std::move(ends.write));
  if (!write) return std::unexpected(write.error());
  return PipeEnds{std::move(*read), std::move(*write)};
}

Result<Fd> open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open /dev/null", describe_errno(errno));
  return above_stderr(Fd(fd));
}

// Blocks SIGPIPE in this thread while we write to children and swallows the one a write
// to a closed pipe raises, so EPIPE comes back as an error instead of killing us. Leaves
// the process-wide disposition alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      ::sigpending(&pending);
      if (::sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, SIGPIPE);
        const timespec zero{};
        while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

// ---- Pump ----

Pump::Pump(asio::io_context& io, int fd, std::size_t cap, Overflow overflow)
    : pipe_(io, fd), scratch_(new char[kChunk]), cap_(cap), overflow_(overflow) {}

void Pump::start() {
  if (reading_ || closed_) return;
  std::size_t room = kChunk;
  if (overflow_ == Overflow::kPause) {
    const std::size_t unread_size = data_.size() - head_;
    if (unread_size >= cap_) return;
    room = std::min(room, cap_ - unread_size);
  }
  reading_ = true;
  pipe_.async_read_some(asio::buffer(scratch_.get(), room),
                        [this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void Pump::on_read(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  // Bytes a read took before stop_when_empty closed the pipe are the child's last
  // output: keep them, then stop.
  if (n > 0) {
    std::size_t keep = n;
    if (overflow_ == Overflow::kDrop) {
      keep = std::min(n, cap_ - std::min(cap_, data_.size()));
      if (keep < n) truncated_ = true;
    }
    data_.append(scratch_.get(), keep);
  }
  if (closed_) return;
  if (ec) {
    if (ec != asio::error::eof) error_ = describe(ec);
    close();
    return;
  }
  if (drain_only_ && available() == 0) {
    close();
    return;
  }
  start();
}

void Pump::stop_when_empty() {
  drain_only_ = true;
  if (!closed_ && available() == 0) close();
}

std::size_t Pump::available() {
  int n = 0;
  if (::ioctl(pipe_.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void Pump::close() {
  closed_ = true;
  boost::system::error_code ignored;
  pipe_.close(ignored);
}

void Pump::consume(std::size_t n) {
  head_ += std::min(n, data_.size() - head_);
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  } else if (head_ >= kChunk && head_ * 2 >= data_.size()) {
    data_.erase(0, head_);
    head_ = 0;
  }
  start();
}

std::string Pump::take_all() {
  std::string taken = data_.substr(head_);
  consume(taken.size());
  return taken;
}

// ---- Session ----

Result<std::unique_ptr<Session>> Session::start(const Command& command, const Plan& plan) {
  auto prepared = Prepared::make(command, "run");
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::string& step = prepared->step();

  std::unique_ptr<Session> session(new Session());
  session->name_ = command.program;
  session->drain_on_exit_ = plan.drain_on_exit;

  ExecPlan setup;
  setup.program = &*prepared;
  if (plan.own_session) setup.group = ExecPlan::Group::kOwnSession;
  setup.parent_death_signal = plan.parent_death_signal;
  setup.parent = ::getpid();

  // Child ends are closed when this scope ends, parent ends move into the session.
  Fd child_ends[3];
  Fd parent_ends[3];
  std::optional<Fd> null_fd;
  const StreamMode modes[3] = {plan.in, plan.out, plan.err};
  for (int slot = 0; slot < 3; ++slot) {
    switch (modes[slot]) {
      case StreamMode::kInherit:
        break;
      case StreamMode::kNull: {
        if (!null_fd) {
          auto opened = open_null();
          if (!opened) return fail(step, opened.error());
          null_fd = std::move(*opened);
        }
        setup.stdio[slot] = null_fd->get();
        break;
      }
      case StreamMode::kPipe: {
        auto pipe = make_pipe();
        if (!pipe) return fail(step, pipe.error());
        if (slot == 0) {
          child_ends[slot] = std::move(pipe->read);
          parent_ends[slot] = std::move(pipe->write);
        } else {
          child_ends[slot] = std::move(pipe->write);
          parent_ends[slot] = std::move(pipe->read);
        }
        setup.stdio[slot] = child_ends[slot].get();
        break;
      }
    }
  }

  try {
    pid_t pid = -1;
    if (const int error = spawn_clean(setup, pid); error != 0) {
      return fail(step, exec_failure(error));
    }
    session->pid_ = pid;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, session->pid_, 0));
    if (pidfd < 0) {
      const int error = errno;
      ::kill(-session->pid_, SIGKILL);
      session->reap_blocking();
      return fail(step, "pidfd_open: " + describe_errno(error));
    }
    session->pidfd_.emplace(session->io_, pidfd);

    if (plan.in == StreamMode::kPipe) session->in_.emplace(session->io_, parent_ends[0].release());
    if (plan.out == StreamMode::kPipe) {
      session->out_.emplace(session->io_, parent_ends[1].release(), plan.out_cap, plan.out_overflow);
    }
    if (plan.err == StreamMode::kPipe) {
      session->err_.emplace(session->io_, parent_ends[2].release(), plan.err_cap, Pump::Overflow::kDrop);
    }
  } catch (const std::exception& e) {
    return fail(step, e.what());
  }

  session->watch_exit();
  if (session->out_) session->out_->start();
  if (session->err_) session->err_->start();
  return session;
}

Session::~Session() {
  if (pid_ <= 0) return;
  (void)kill_group();
  reap_blocking();
}

void Session::watch_exit() {
  pidfd_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      if (!reaped_) reap_locked(true);
    }
    if (drain_on_exit_) {
      if (out_) out_->stop_when_empty();
      if (err_) err_->stop_when_empty();
    }
  });
}

void Session::reap_locked(bool block) {
  int wait_status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &wait_status, block ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    reaped_ = true;
    status_ = ExitStatus::from_wait_status(wait_status);
  } else if (reaped < 0) {
    // ECHILD: someone reaped it for us (SIGCHLD ignored); the status is lost.
    reaped_ = true;
    status_ = ExitStatus{};
  }
}

void Session::reap_blocking() {
  std::lock_guard lock(mu_);
  if (!reaped_) reap_locked(true);
}

std::optional<ExitStatus> Session::exit_status() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return std::nullopt;
  return status_;
}

Status Session::kill_group() {
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  if (::kill(-pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0) return {};
  return fail("kill " + name_, describe_errno(errno));
}

bool Session::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  SigpipeGuard guard;
  while (!done()) {
    if (io_.stopped()) io_.restart();
    // Zero only when the deadline passed or no handler is left that could change `done`.
    if (io_.run_one_until(deadline) == 0) return done();
  }
  return true;
}

void Session::queue_input(std::string_view data) {
  in_queue_.append(data);
  SigpipeGuard guard;  // the write may be attempted right away
  write_more();
}

void Session::close_input() {
  close_after_input_ = true;
  write_more();
}

void Session::write_more() {
  if (writing_ || !in_) return;
  if (in_head_ == in_buf_.size()) {
    in_buf_ = std::exchange(in_queue_, std::string());
    in_head_ = 0;
    if (in_buf_.empty()) {
      if (close_after_input_) in_.reset();
      return;
    }
  }
  writing_ = true;
  in_->async_write_some(asio::buffer(in_buf_.data() + in_head_, in_buf_.size() - in_head_),
                        [this](const boost::system::error_code& ec, std::size_t n) {
                          writing_ = false;
                          if (ec) {
                            if (ec != asio::error::operation_aborted) in_error_ = describe(ec);
                            in_.reset();
                            in_buf_.clear();
                            in_queue_.clear();
                            in_head_ = 0;
                            return;
                          }
                          in_head_ += n;
                          write_more();
                        });
}

}  // namespace base::process::detail
