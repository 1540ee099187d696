// Child: a long-lived child process driven through blocking calls with timeouts.
#include "base/process/child.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "session.h"

namespace base::process {

namespace {

std::string timed_out(std::chrono::milliseconds timeout) {
  return "timed out after " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

Result<Child> Child::start(const Command& command, const ChildOptions& options) {
  detail::Plan plan;
  plan.in = detail::StreamMode::kPipe;
  plan.out = detail::StreamMode::kPipe;
  switch (options.stderr_mode) {
    case ChildStderr::kDiscard: plan.err = detail::StreamMode::kNull; break;
    case ChildStderr::kInherit: plan.err = detail::StreamMode::kInherit; break;
    case ChildStderr::kCapture: plan.err = detail::StreamMode::kPipe; break;
  }
  base::check(options.stdout_buffer > 0, "Child::start: stdout_buffer must be positive");
  plan.out_cap = options.stdout_buffer;
  plan.out_overflow = detail::Pump::Overflow::kPause;
  plan.err_cap = options.stderr_cap;

  auto started = detail::Session::start(command, plan);
  if (!started) return std::unexpected(std::move(started.error()));
  if (command.input) (*started)->queue_input(*command.input);
  return Child(std::move(*started));
}

Child::Child(std::unique_ptr<detail::Session> session) : session_(std::move(session)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

detail::Session& Child::session() const {
  base::check(session_ != nullptr, "use of a moved-from process::Child");
  return *session_;
}

int Child::pid() const { return session().pid(); }

Status Child::write_stdin(std::string_view data, std::chrono::milliseconds timeout) {
  detail::Session& s = session();
  const std::string step = "write stdin of " + s.name();
  if (s.input_error()) return fail(step, *s.input_error());
  if (!s.input_accepting()) return fail(step, "stdin closed");
  s.queue_input(data);
  const bool written =
      s.run_until([&] { return s.input_written() || s.input_error().has_value(); }, detail::Clock::now() + timeout);
  if (s.input_error()) return fail(step, *s.input_error());
  if (!written) return fail(step, timed_out(timeout));
  return {};
}

void Child::close_stdin() { session().close_input(); }

Result<std::optional<std::string>> Child::read_line(std::chrono::milliseconds timeout) {
  detail::Session& s = session();
  detail::Pump& out = *s.out();
  const std::string step = "read stdout of " + s.name();
  if (!s.run_until([&] { return out.unread().find('\n') != std::string_view::npos || out.closed() || out.full(); },
                   detail::Clock::now() + timeout)) {
    return fail(step, timed_out(timeout));
  }
  const std::string_view unread = out.unread();
  if (const auto newline = unread.find('\n'); newline != std::string_view::npos) {
    std::string line(unread.substr(0, newline));
    out.consume(newline + 1);
    return line;
  }
  if (out.full()) return fail(step, "line longer than " + std::to_string(out.cap()) + " bytes");
  // End of stream: the unterminated rest first, then the end (or the read error).
  if (!unread.empty()) return out.take_all();
  if (out.error()) return fail(step, *out.error());
  return std::optional<std::string>();
}

Result<std::optional<std::string>> Child::read_chunk(std::chrono::milliseconds timeout) {
  detail::Session& s = session();
  detail::Pump& out = *s.out();
  const std::string step = "read stdout of " + s.name();
  if (!s.run_until([&] { return !out.unread().empty() || out.closed(); }, detail::Clock::now() + timeout)) {
    return fail(step, timed_out(timeout));
  }
  if (!out.unread().empty()) return out.take_all();
  if (out.error()) return fail(step, *out.error());
  return std::optional<std::string>();
}

Result<ExitStatus> Child::wait(std::chrono::milliseconds timeout) {
  detail::Session& s = session();
  if (!s.run_until([&] { return s.exit_status().has_value(); }, detail::Clock::now() + timeout)) {
    return fail("wait for " + s.name(), timed_out(timeout));
  }
  return *s.exit_status();
}

Status Child::kill() { return session().kill_group(); }

std::optional<ExitStatus> Child::exit_status() const { return session().exit_status(); }

std::string Child::stderr_data() const {
  detail::Pump* err = session().err();
  return err ? std::string(err->unread()) : std::string();
}

bool Child::stderr_truncated() const {
  detail::Pump* err = session().err();
  return err != nullptr && err->truncated();
}

}  // namespace base::process
