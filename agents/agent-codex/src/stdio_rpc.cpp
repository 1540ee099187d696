// The line protocol of a short-lived codex app-server on stdio.
#include "kivo_tovik_agent_codex/stdio_rpc.h"

#include "base/text.h"
#include "kivo_tovik_core/agent_homes.h"

namespace kivo_tovik_agent_codex::stdio_rpc {
namespace {

using Value = base::json::Value;
using Clock = std::chrono::steady_clock;
using Kind = TovikError::Kind;

TovikError plain(std::string text) { return TovikError(Kind::kOther, std::move(text)); }

// Writing a request line takes no longer than this; a child that stops reading its
// input is as good as gone.
constexpr std::chrono::seconds kWriteLimit{5};

}  // namespace

std::string rpc_line(std::uint64_t id, std::string_view method, const Value& params) {
  std::string line;
  line.reserve(128);
  line += "{\"id\":";
  line += std::to_string(id);
  line += ",\"method\":";
  line += Value(std::string(method)).dump();
  line += ",\"params\":";
  line += params.dump();
  line += "}\n";
  return line;
}

std::expected<StdioRpcSession, TovikError> StdioRpcSession::spawn(const CodexChildConfig& config) {
  const discovery::AgentCapabilityKind kind = discovery::surface::CapabilityKnown::kAppServer;
  auto executable = discovery::resolve_codex_executable(config.codex_bin, kind, config.discovery);
  if (!executable) return std::unexpected(plain(executable.error()));
  base::process::Command command{.program = *executable, .args = {"app-server"}};
  command.env = config.env;
  kivo_tovik_core::agent_homes::export_login_shell_homes(command.env);
  if (auto path = discovery::runtime_path_for_executable(*executable, config.discovery.home)) {
    command.env.set("PATH", *path);
  }
  auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kDiscard});
  if (!child) return std::unexpected(TovikError(Kind::kSessionSpawnFailed, "spawn codex app-server: " + child.error()));
  return StdioRpcSession(std::move(*child));
}

// A moved-from child may only be destroyed: the source is left without one.
StdioRpcSession::StdioRpcSession(StdioRpcSession&& other) noexcept : child_(std::move(other.child_)) {
  other.child_.reset();
}

StdioRpcSession& StdioRpcSession::operator=(StdioRpcSession&& other) noexcept {
  if (this != &other) {
    close();
    child_ = std::move(other.child_);
    other.child_.reset();
  }
  return *this;
}

StdioRpcSession::~StdioRpcSession() { close(); }

void StdioRpcSession::close() noexcept {
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait(std::chrono::seconds(5));
  child_.reset();
}

std::expected<void, TovikError> StdioRpcSession::send(std::uint64_t id, std::string_view method, const Value& params) {
  if (!child_) return std::unexpected(plain("write codex rpc: session closed"));
  std::string line;
  try {
    line = rpc_line(id, method, params);
  } catch (const std::exception& e) {
    return std::unexpected(plain(std::string("serialize codex rpc: ") + e.what()));
  }
  if (auto written = child_->write_stdin(line, kWriteLimit); !written) {
    return std::unexpected(plain("write codex rpc: " + written.error()));
  }
  return {};
}

std::expected<Value, TovikError> StdioRpcSession::read_result(std::chrono::milliseconds limit, std::uint64_t id) {
  const auto timed_out = [id] { return plain("codex rpc request " + std::to_string(id) + " timed out"); };
  if (!child_) return std::unexpected(plain("codex rpc closed stdout"));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(timed_out());
    auto line = child_->read_line(left);
    if (!line) {
      // A read that timed out loses nothing: the loop checks the deadline again.
      if (line.error().find("timed out") != std::string::npos) continue;
      return std::unexpected(plain("read codex rpc: " + line.error()));
    }
    if (!*line) return std::unexpected(plain("codex rpc closed stdout"));
    Value message = Value::parse(**line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || message.contains("method")) continue;
    const auto it = message.find("id");
    if (it == message.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) continue;
    if (const auto error = message.find("error"); error != message.end()) {
      return std::unexpected(plain("codex rpc error: " + error->dump()));
    }
    const auto result = message.find("result");
    return result == message.end() ? Value() : *result;
  }
}

std::expected<Value, TovikError> StdioRpcSession::request(std::uint64_t id, std::string_view method,
                                                          const Value& params, std::chrono::milliseconds limit) {
  if (auto sent = send(id, method, params); !sent) return std::unexpected(sent.error());
  return read_result(limit, id);
}

}  // namespace kivo_tovik_agent_codex::stdio_rpc
