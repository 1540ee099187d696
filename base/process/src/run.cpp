// run(): start, feed, capture both streams, wait, all on one thread.
#include "base/process/run.h"

#include <string>

#include "session.h"

namespace base::process {

Result<Output> run(const Command& command, const RunOptions& options) {
  detail::Plan plan;
  plan.in = command.input ? detail::StreamMode::kPipe : detail::StreamMode::kNull;
  plan.out = detail::StreamMode::kPipe;
  plan.err = detail::StreamMode::kPipe;
  plan.out_cap = options.stdout_cap;
  plan.out_overflow = detail::Pump::Overflow::kDrop;
  plan.err_cap = options.stderr_cap;
  plan.drain_on_exit = true;
  plan.own_session = options.own_session;
  plan.parent_death_signal = options.parent_death_signal;

  auto started = detail::Session::start(command, plan);
  if (!started) return std::unexpected(std::move(started.error()));
  detail::Session& session = **started;
  detail::Pump& out = *session.out();
  detail::Pump& err = *session.err();

  if (command.input) {
    // A child that exits without reading all of it is not an error: its status says
    // how it ended, so a broken pipe here is ignored.
    session.queue_input(*command.input);
    session.close_input();
  }

  const auto deadline = detail::Clock::now() + options.timeout;
  const bool finished =
      session.run_until([&] { return out.closed() && err.closed() && session.exit_status().has_value(); }, deadline);
  const std::string step = "run " + command.program;
  if (!finished) {
    (void)session.kill_group();
    session.reap_blocking();
    return fail(step, "timed out after " + std::to_string(options.timeout.count()) + " ms");
  }
  if (out.error()) return fail(step, "read stdout: " + *out.error());
  if (err.error()) return fail(step, "read stderr: " + *err.error());

  Output output;
  output.status = *session.exit_status();
  output.stdout_data = out.take_all();
  output.stdout_truncated = out.truncated();
  output.stderr_data = err.take_all();
  output.stderr_truncated = err.truncated();
  return output;
}

}  // namespace base::process
