// The agents' own directories and their relocation variables.
#include "kivo_tovik_core/agent_homes.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_core::agent_homes {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClaudeVariable = "CLAUDE_CONFIG_DIR";
constexpr const char* kCodexVariable = "CODEX_HOME";

struct Followed {
  std::mutex mu;
  std::optional<fs::path> shell;
};

Followed& followed() {
  static auto* state = new Followed;  // never destroyed: read up to the very exit
  return *state;
}

std::optional<fs::path> followed_shell() {
  auto& state = followed();
  std::lock_guard lock(state.mu);
  return state.shell;
}

std::optional<fs::path> own_value(const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return std::nullopt;
}

// The login shell's absolute value of `variable` where this process has none of its own.
std::optional<fs::path> login_value(const char* variable) {
  if (own_value(variable)) return std::nullopt;
  const auto shell = followed_shell();
  if (!shell) return std::nullopt;
  auto login = tool_directories::login_shell_variable(*shell, variable);
  if (!login || login->front() != '/') return std::nullopt;
  return fs::path(*login);
}

fs::path relocated_or(const char* variable, fs::path fallback) {
  if (auto own = own_value(variable)) return *own;
  if (auto login = login_value(variable)) return *login;
  return fallback;
}

HomeChoice choice(const char* variable, fs::path fallback) {
  if (auto own = own_value(variable)) return {*own, std::string("$") + variable};
  if (auto login = login_value(variable)) {
    return {*login, "$" + std::string(variable) + " of the login shell " + followed_shell().value_or("").string()};
  }
  return {std::move(fallback), "default"};
}

}  // namespace

fs::path claude_config_dir(const fs::path& home) { return relocated_or(kClaudeVariable, home / ".claude"); }

fs::path codex_home(const fs::path& home) { return relocated_or(kCodexVariable, home / ".codex"); }

fs::path xdg_config_home(const fs::path& home) {
  if (auto own = own_value("XDG_CONFIG_HOME")) return *own;
  return home / ".config";
}

void follow_login_shell(const std::optional<fs::path>& login_shell) {
  {
    auto& state = followed();
    std::lock_guard lock(state.mu);
    state.shell = login_shell;
  }
  if (!login_shell) return;
  // Nothing to read when this process names both homes itself.
  if (own_value(kClaudeVariable) && own_value(kCodexVariable)) return;
  tool_directories::begin_login_shell_read(*login_shell);
}

AdoptedHomes adopted_homes(const fs::path& home) {
  AdoptedHomes out;
  out.claude = choice(kClaudeVariable, home / ".claude");
  out.codex = choice(kCodexVariable, home / ".codex");
  return out;
}

void export_login_shell_homes(base::process::Environment& env) {
  for (const char* variable : {kClaudeVariable, kCodexVariable}) {
    if (auto login = login_value(variable)) env.set(variable, login->string());
  }
}

std::string AdoptedHomes::describe() const {
  return "Claude Code " + claude.dir.string() + " (" + claude.source + "), Codex " + codex.dir.string() + " (" +
         codex.source + ")";
}

base::Result<std::filesystem::path> agent_file(const std::optional<std::filesystem::path>& home,
                                               std::filesystem::path (*dir_of)(const std::filesystem::path&),
                                               std::string_view name) {
  if (!home || home->empty()) return base::fail(std::string(kNoHomeDir));
  return dir_of(*home) / name;
}

}  // namespace kivo_tovik_core::agent_homes
