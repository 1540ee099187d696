// The run of hook mode and status-line mode.
#include "kivo_hook_bridge/app.h"

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"
#include "kivo_hook_bridge/log.h"
#include "kivo_hook_bridge/response.h"
#include "kivo_hook_bridge/status_line.h"

namespace kivo_hook_bridge::app {

namespace {

using kivo_tovik_core::hooks::reporter::send_envelope_report;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::HookReportSource;
using kivo_tovik_protocol::hook::event_type_name;

const HookReportSource kBridge{HookReportSource::Kind::kBridge, {}};

bool has(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::string flag(bool b) { return b ? "true" : "false"; }

RunEnd run_status_line(const std::vector<std::string>& args, const AgentProvider& provider, Clock::TimePoint start,
                       const RunContext& ctx, std::string& out) {
  if (provider.kind() != AgentProvider::Kind::kClaudeCode) {
    return {base::fail(std::string("--status-line is only supported for Claude Code")), std::nullopt};
  }
  auto cache = statusline::option_value(args, "--status-line-cache");
  if (!cache) return {base::fail(cache.error()), std::nullopt};
  const Clock& clock = *ctx.clock;
  const auto input_start = clock.now();
  std::string input;
  if (has(args, "--mock")) {
    input = statusline::mock_status_line_payload(static_cast<std::uint64_t>(statusline::now_unix_seconds()));
  } else {
    auto read = read_stdin(ctx.stdin_fd);
    if (!read) return {base::fail("read status line stdin", read.error()), std::nullopt};
    input = std::move(*read);
  }
  const auto input_end = clock.now();
  std::filesystem::path path;
  if (*cache) {
    path = **cache;
  } else if (ctx.home) {
    path = statusline::default_statusline_quota_path(*ctx.home);
  } else {
    return {{}, std::string("no home dir")};
  }
  auto captured = statusline::capture_statusline_stdin_to_path(input, path, statusline::now_unix_seconds());
  if (captured) {
    out += statusline::format_statusline_output(*captured) + "\n";
  } else {
    log::debug(log::kApp, "Claude status line capture unavailable: " + captured.error());
    out += std::string(statusline::kUnavailableText) + "\n";
  }
  if (log::enabled(log::kPerf, log::Level::kDebug)) {
    const auto now = clock.now();
    log::debug(log::kPerf, "stage=status_line provider=" + provider.debug_name() +
                               " input_us=" + std::to_string(micros_between(input_start, input_end)) +
                               " capture_us=" + std::to_string(micros_between(input_end, now)) +
                               " total_us=" + std::to_string(micros_between(start, now)));
  }
  return {};
}

}  // namespace

std::optional<std::string> two_argument_option(const std::vector<std::string>& args, std::string_view name) {
  const auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

RunContext RunContext::for_process(std::string program_path) {
  RunContext ctx;
  ctx.facts = ProcessFacts::current(std::move(program_path));
  if (auto home = env_value(ctx.facts.env, "HOME")) {
    ctx.home = std::filesystem::path(*home);
  } else {
    ctx.home = base::Paths::password_database_home();
  }
  return ctx;
}

RunEnd run(const std::vector<std::string>& args, Clock::TimePoint start, const RunContext& ctx, std::string& out) {
  const auto provider_text = two_argument_option(args, "--provider");
  if (!provider_text) return {base::fail(std::string("missing --provider")), std::nullopt};
  const AgentProvider provider = AgentProvider::parse(*provider_text);
  const auto reporter = HookUdpReporter::from_env(ctx.facts.env);

  if (has(args, "--status-line") || has(args, "--statusline")) return run_status_line(args, provider, start, ctx, out);

  const auto event_text = two_argument_option(args, "--event");
  if (!event_text) return {base::fail(std::string("missing --event")), std::nullopt};
  const auto event = parse_event_type(*event_text);
  if (!event) return {base::fail(event.error()), std::nullopt};

  const Clock& clock = *ctx.clock;
  const auto stdin_start = clock.now();
  auto input = read_hook_stdin(ctx.stdin_fd, *event, clock);
  if (!input) return {base::fail("read stdin", input.error()), std::nullopt};
  // Input that did not come within the cap names no session: delivered, it would show as
  // a session "unknown" while the real one stays as it was. Such an event is dropped and
  // the agent gets what it gets when nobody answers (these events wait for no answer).
  if (!*input) {
    log::debug(log::kApp, "hook event " + std::string(event_type_name(*event)) + " not delivered: no input in time");
    return {};
  }
  const auto stdin_end = clock.now();
  if (log::enabled(log::kApp, log::Level::kDebug)) log::debug(log::kApp, "stdin: " + base::text::from_utf8_lossy(**input));

  auto envelope = build_envelope(provider, *event, **input, ctx.facts);
  const auto envelope_end = clock.now();
  if (!envelope) return {base::fail(envelope.error()), std::nullopt};
  const std::uint64_t envelope_us = micros_between(stdin_end, envelope_end);
  send_envelope_report(reporter, kBridge, "bridge.envelope_built", *envelope, "ok",
                       std::chrono::microseconds(envelope_us));
  if (log::enabled(log::kApp, log::Level::kDebug)) {
    log::debug(log::kApp, "envelope: provider=" + provider.debug_name() + " event=" +
                              std::string(event_type_name(*event)) + " tool=" +
                              (envelope->tool_name ? "Some(\"" + *envelope->tool_name + "\")" : std::string("None")) +
                              " expects_response=" + flag(envelope->expects_response));
  }

  if (!ctx.home) return {{}, std::string("no home directory")};
  const std::filesystem::path socket_path = *ctx.home / ".kivo-hooks" / "kivo.sock";

  const auto daemon_start = clock.now();
  auto delivered = send_to_daemon_with_options(socket_path, *envelope, ctx.delivery, clock, reporter);
  const auto daemon_end = clock.now();
  std::string completion;
  std::optional<BridgeResponse> answer;
  if (!delivered) {
    log::debug(log::kApp, "daemon unreachable: " + delivered.error());
    completion = "daemon_error";
  } else {
    answer = std::move(*delivered);
    if (log::enabled(log::kApp, log::Level::kDebug)) {
      log::debug(log::kApp, "daemon response: " + (answer ? "Some(" + base::json::encode(*answer) + ")"
                                                          : std::string("None")));
    }
    completion = answer ? "response_received" : "no_response";
  }

  const auto stdout_start = clock.now();
  if (envelope->expects_response) {
    const BridgeResponse response = answer.value_or(BridgeResponse{envelope->id, ApprovalDecision::kAsk, {}, {}});
    if (auto text = stdout_json_for_response(provider, *event, response, envelope->tool_name, envelope->tool_input)) {
      log::debug(log::kApp, "stdout: " + *text);
      out += *text;
      out += '\n';
    }
  }
  const auto stdout_end = clock.now();
  if (log::enabled(log::kPerf, log::Level::kDebug)) {
    log::debug(log::kPerf, "stage=bridge provider=" + provider.debug_name() + " event=" +
                               std::string(event_type_name(*event)) + " expects_response=" +
                               flag(envelope->expects_response) +
                               " stdin_us=" + std::to_string(micros_between(stdin_start, stdin_end)) +
                               " envelope_us=" + std::to_string(envelope_us) +
                               " daemon_us=" + std::to_string(micros_between(daemon_start, daemon_end)) +
                               " stdout_us=" + std::to_string(micros_between(stdout_start, stdout_end)) +
                               " total_us=" + std::to_string(micros_between(start, clock.now())));
  }
  send_envelope_report(reporter, kBridge, "bridge.complete", *envelope, completion,
                       std::chrono::microseconds(micros_between(start, clock.now())));
  return {};
}

}  // namespace kivo_hook_bridge::app
