// The shared command-line runner of the terminal backends.
#include "runner.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/process/run.h"
#include "base/text.h"

extern char** environ;

namespace murmex_text_injection::detail {
namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

std::string status_text(const base::process::ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  if (status.signal) return "signal " + std::to_string(*status.signal);
  return "unknown status";
}

bool is_timeout(std::string_view error) {
  return error.find(": timed out after ") != std::string_view::npos && error.ends_with(" ms");
}

// base::process errors read "run <program>: <cause>".
std::string cause_of(std::string_view error, std::string_view program) {
  const std::string prefix = "run " + std::string(program) + ": ";
  if (error.starts_with(prefix)) return std::string(error.substr(prefix.size()));
  return std::string(error);
}

base::process::RunOptions options_for(const Host& host) {
  base::process::RunOptions options;
  options.timeout = host.run_timeout;
  return options;
}

}  // namespace

std::string shell_quote(std::string_view value) {
  bool plain = true;
  for (const char c : value) plain = plain && plain_char(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string hidden_text(std::string_view text) {
  return "<" + std::to_string(base::text::scalar_count(text)) + " chars>";
}

base::Result<std::string> run_tool(const ToolRun& run, const Host& host) {
  const auto show = [&](const std::string& element) { return run.quote ? shell_quote(element) : element; };
  std::string command = show(run.executable.empty() ? run.tool : run.executable);
  for (std::size_t i = 0; i < run.args.size(); ++i) {
    command += ' ';
    if (i < run.display_overrides.size() && run.display_overrides[i]) {
      command += *run.display_overrides[i];
    } else {
      command += show(run.args[i]);
    }
  }
  const auto failure = [&](std::string_view cause) {
    return std::unexpected("Command: " + command + "\nError: " + std::string(cause));
  };
  if (run.executable.empty()) {
    return failure(run.not_found.empty() ? run.tool + " executable not found" : run.not_found);
  }

  base::process::Command child{.program = run.executable, .args = run.args, .working_dir = {}, .env = run.env,
                               .input = {}};
  auto output = base::process::run(child, options_for(host));
  if (!output) {
    if (is_timeout(output.error())) {
      return failure(run.tool + " timed out after " + std::to_string(host.run_timeout.count()) + " ms");
    }
    return failure(cause_of(output.error(), run.executable));
  }
  if (output->status.success()) return base::text::from_utf8_lossy(output->stdout_data);
  const std::string err = base::text::from_utf8_lossy(output->stderr_data);
  const std::string_view trimmed = base::text::trim(err);
  if (!trimmed.empty()) return failure(trimmed);
  return failure(run.tool + " exited with status " + status_text(output->status));
}

std::optional<std::string> env_value(const Host& host, std::string_view name) {
  return host.env.get(name, environ);
}

std::vector<std::string> path_candidates(const Host& host, std::string_view name) {
  std::vector<std::string> out;
  const auto path = env_value(host, "PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) out.push_back((std::filesystem::path(dir) / name).string());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = base::text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string normalize_tty(std::string_view tty) {
  tty = base::text::trim(tty);
  if (tty.size() >= 5 && tty.starts_with("/dev/")) tty.remove_prefix(5);
  return std::string(tty);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

base::Result<HelperOutput> run_helper(std::string_view program, std::vector<std::string> args, const Host& host) {
  base::process::Command child{.program = std::string(program), .args = std::move(args), .working_dir = {},
                               .env = host.env, .input = {}};
  auto output = base::process::run(child, options_for(host));
  if (!output) return std::unexpected(cause_of(output.error(), program));
  return HelperOutput{.success = output->status.success(),
                      .stdout_text = base::text::from_utf8_lossy(output->stdout_data),
                      .stderr_text = base::text::from_utf8_lossy(output->stderr_data)};
}

}  // namespace murmex_text_injection::detail
