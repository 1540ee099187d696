// A started child with its pipes on a private io_context: the engine under run() and
// Child. Private to base_process; the only place in it that sees Asio.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process/command.h"
#include "base/process/exit_status.h"

namespace base::process::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Reads one pipe into memory. With kDrop it keeps the first `cap` bytes and reads and
// drops the rest; with kPause it holds at most `cap` unread bytes and stops reading until
// some are consumed. Runs on the session's io_context thread only.
class Pump {
 public:
  enum class Overflow { kDrop, kPause };

  Pump(asio::io_context& io, int fd, std::size_t cap, Overflow overflow);

  void start();
  // After the child has exited: stop as soon as the pipe holds nothing more, instead of
  // waiting for end of file that processes left behind may hold off forever.
  void stop_when_empty();

  [[nodiscard]] std::string_view unread() const { return std::string_view(data_).substr(head_); }
  void consume(std::size_t n);
  [[nodiscard]] std::string take_all();
  // Done: the pipe is closed and no read is in flight. A read that completed just
  // before a close still delivers its bytes, so closing alone is not the end.
  [[nodiscard]] bool closed() const { return closed_ && !reading_; }
  [[nodiscard]] bool full() const { return data_.size() - head_ >= cap_; }
  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] std::size_t cap() const { return cap_; }

 private:
  void on_read(const boost::system::error_code& ec, std::size_t n);
  [[nodiscard]] std::size_t available();
  void close();

  static constexpr std::size_t kChunk = 64 * 1024;  // one Linux pipe buffer

  asio::readable_pipe pipe_;
  std::unique_ptr<char[]> scratch_;
  std::string data_;
  std::size_t head_ = 0;
  std::size_t cap_;
  Overflow overflow_;
  bool reading_ = false;
  bool closed_ = false;
  bool truncated_ = false;
  bool drain_only_ = false;
  std::optional<std::string> error_;
};

enum class StreamMode { kNull, kInherit, kPipe };

struct Plan {
  StreamMode in = StreamMode::kNull;
  StreamMode out = StreamMode::kPipe;
  StreamMode err = StreamMode::kPipe;
  std::size_t out_cap = 0;
  Pump::Overflow out_overflow = Pump::Overflow::kDrop;
  std::size_t err_cap = 0;
  // Stop the pumps once the child has exited and its pipes are empty (run()).
  bool drain_on_exit = false;
  // A session of its own in place of a process group (see RunOptions).
  bool own_session = false;
  int parent_death_signal = 0;
};

// One child process. Lives on the heap (handlers point into it) and is driven by
// run_until on one thread at a time; kill_group and the exit state are guarded by a
// mutex so kill may come from another thread. The destructor kills and reaps.
class Session {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Session>> start(const Command& command, const Plan& plan);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs handlers until `done` holds, the deadline passes or nothing is left to wait for;
  // returns `done()`.
  [[nodiscard]] bool run_until(const std::function<bool()>& done, Clock::time_point deadline);

  void queue_input(std::string_view data);
  void close_input();
  [[nodiscard]] bool input_written() const { return in_head_ == in_buf_.size() && in_queue_.empty(); }
  // Stdin is a pipe that is neither closed, nor closing, nor broken.
  [[nodiscard]] bool input_accepting() const { return in_.has_value() && !close_after_input_; }
  [[nodiscard]] const std::optional<std::string>& input_error() const { return in_error_; }

  [[nodiscard]] Status kill_group();
  // After a kill: blocks until the child is reaped.
  void reap_blocking();
  [[nodiscard]] std::optional<ExitStatus> exit_status() const;

  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] Pump* out() { return out_ ? &*out_ : nullptr; }
  [[nodiscard]] Pump* err() { return err_ ? &*err_ : nullptr; }

 private:
  Session() = default;
  void watch_exit();
  void write_more();
  void reap_locked(bool block);

  asio::io_context io_;  // first: destroyed last, after everything holding handlers
  std::string name_;
  int pid_ = -1;
  bool drain_on_exit_ = false;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<Pump> out_;
  std::optional<Pump> err_;

  std::optional<asio::writable_pipe> in_;
  std::string in_buf_;    // being written; never reallocated while a write is pending
  std::size_t in_head_ = 0;
  std::string in_queue_;  // queued behind in_buf_
  bool writing_ = false;
  bool close_after_input_ = false;
  std::optional<std::string> in_error_;

  mutable std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_
};

// What a failed system call reports, worded for our messages ("broken pipe").
[[nodiscard]] std::string describe_errno(int error);

}  // namespace base::process::detail
