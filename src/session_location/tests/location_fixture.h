// Shared by the session location tests: the delivery fixture (manual clock, desktop
// fakes, URL opener) plus a private tmux server (TMUX_TMPDIR in a short temporary
// directory) whose panes run recorders, fake cmux and wezterm executables written by the
// test, scripted terminal scripting, routes and integration switches.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../delivery/tests/delivery_fixture.h"
#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/session_location/route_table.h"
#include "base/process/run.h"
#include "kivo_tovik_core/hooks/terminal.h"
#include "murmex_text_injection/host.h"
#include "platform/fake/terminal_scripting.h"

namespace app_lib::session_location::test {

using namespace std::chrono_literals;
using kivo_tovik_protocol::TerminalContext;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A session name no other test in the process uses (the route table is process-wide).
inline std::string unique_session(std::string_view stem) {
  static std::atomic<int> next{0};
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

class LocationTest : public delivery::test::DeliveryTest {
 protected:
  LocationTest() {
    char pattern[] = "/tmp/msl-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    murmex_text_injection::Host host;
    host.env = base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", dir_.string());
    host.tmux_paths = {"/usr/bin/tmux"};
    host.wezterm_paths = {(dir_ / "wezterm").string()};
    host.cmux_bundles = {(dir_ / "cmux.app").string()};
    host.scripting = &scripting;
    services->injection_host = murmex_text_injection::with_desktop_focus(host, focus);
    std::ofstream(dir_ / "recorder") << "#!/bin/sh\nstty -echo\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$1\"; done\n";
    std::filesystem::permissions(dir_ / "recorder", std::filesystem::perms::owner_all);
  }
  ~LocationTest() override {
    (void)tmux({"kill-server"});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string tmux(std::vector<std::string> args) {
    auto out = base::process::run({.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {},
                                   .env = services->injection_host.env, .input = {}});
    return out ? out->stdout_data : std::string();
  }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
  // A new tmux session whose only pane records typed lines into `log`; its pane id.
  std::string new_session(const std::string& name, const std::filesystem::path& log) {
    return first_line(tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", name, "-x", "120",
                            "-y", "40", (dir_ / "recorder").string(), log.string()}));
  }
  // A second recording pane in the session's window.
  std::string split_pane(const std::string& session, const std::filesystem::path& log) {
    return first_line(tmux({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", session,
                            (dir_ / "recorder").string(), log.string()}));
  }
  std::uint32_t server_pid() { return static_cast<std::uint32_t>(std::stoul(first_line(tmux({"display-message", "-p", "#{pid}"})))); }
  std::string pane_tty(const std::string& pane) {
    return first_line(tmux({"display-message", "-p", "-t", pane, "#{pane_tty}"}));
  }

  // The context the hooks of an agent in `pane` report (as the bridge builds it).
  TerminalContext tmux_context(const std::string& pane) {
    TerminalContext c;
    c.platform = "macos";
    c.terminal_program = "tmux";
    c.tmux_pane = pane;
    c.tmux_session = (dir_ / "default").string() + "," + std::to_string(server_pid()) + ",0";
    c.tmux_server_pid = server_pid();
    c.is_tmux = true;
    c.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(c);
    return c;
  }

  // Stores `context` as the route of the session (as binding a hook snapshot does).
  static void route(std::string_view provider, std::string_view session, std::optional<TerminalContext> context) {
    merge_session_route(route_key(*session_store_key(provider), session), std::move(context));
  }
  static std::optional<std::string> session_store_key(std::string_view provider) {
    return session_store::hook_provider_key(provider);
  }

  void enable(std::string_view integration, bool on = true) {
    ASSERT_TRUE(agent_integrations::set_terminal_api_integration_enabled(app, integration, on));
  }

  // A fake cmux at the bundle location: appends "socket=<CMUX_SOCKET_PATH>" and its
  // arguments to `log`, fails for the socket "/bad", prints `tree` for a tree listing.
  void write_cmux(const std::string& tree, int code = 0) {
    std::ofstream(dir_ / "tree.json") << tree;
    write_script(dir_ / "cmux.app" / "Contents" / "Resources" / "bin" / "cmux",
                 "printf 'socket=%s %s\\n' \"${CMUX_SOCKET_PATH:-}\" \"$*\" >> '" + (dir_ / "cmux.log").string() +
                     "'\n[ \"${CMUX_SOCKET_PATH:-}\" = /bad ] && exit 1\n[ " + std::to_string(code) +
                     " -ne 0 ] && exit " + std::to_string(code) + "\n[ \"$1\" = tree ] && cat '" +
                     (dir_ / "tree.json").string() + "'\nexit 0\n");
  }
  std::vector<std::string> cmux_calls() const { return lines(dir_ / "cmux.log"); }
  // A fake wezterm: appends its arguments and WEZTERM_UNIX_SOCKET to wezterm.log.
  void write_wezterm(int code = 0) {
    write_script(dir_ / "wezterm", "printf '%s socket=%s\\n' \"$*\" \"${WEZTERM_UNIX_SOCKET:-}\" >> '" +
                                       (dir_ / "wezterm.log").string() + "'\nexit " + std::to_string(code) + "\n");
  }
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Polls (real time: the pane runs on its own) until the file holds `expected`.
  static std::string wait_for(const std::filesystem::path& path, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string held = read_file(path);
    while (held != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      held = read_file(path);
    }
    return held;
  }

  std::filesystem::path dir_;
  platform::fake::FakeTerminalScripting scripting;
};

}  // namespace app_lib::session_location::test
