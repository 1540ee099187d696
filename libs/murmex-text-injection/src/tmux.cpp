// The tmux backend and the resolution of an agent's pane from its terminal context.
#include "murmex_text_injection/tmux.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "murmex_text_injection/tui_targets/tmux.h"
#include "runner.h"

namespace murmex_text_injection::tmux {
namespace {

bool is_executable_file(const std::string& path) {
  return detail::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// The binary the reported server runs, while that pid still runs a tmux: a pid reused
// by another program never gets tmux's arguments.
std::optional<std::string> server_executable(std::optional<std::uint32_t> server_pid) {
  if (!server_pid || *server_pid == 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(*server_pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  if (exe.filename().string().find("tmux") == std::string::npos) return std::nullopt;
  if (!is_executable_file(exe.string())) return std::nullopt;  // also a replaced, "(deleted)" binary
  return exe.string();
}

// The directories of a PATH value joined with `name`, in order.
std::vector<std::string> candidates_on(std::string_view path, std::string_view name) {
  std::vector<std::string> out;
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) out.push_back((std::filesystem::path(dir) / name).string());
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// The server's own binary, else PATH's tmux, else the login shell's PATH's (a tmux under
// ~/.local/bin or a Homebrew prefix that the user's shell start files add: a desktop
// session starts us without them), else the fixed locations: a client of another
// version may not speak to the server at all. None: what was searched.
base::Result<std::string> tmux_executable(const Host& host) {
  if (auto server = server_executable(host.tmux_server_pid)) return *server;
  for (const auto& path : detail::path_candidates(host, "tmux")) {
    if (is_executable_file(path)) return path;
  }
  std::optional<std::string> login;
  if (host.login_shell_path) login = host.login_shell_path();
  if (login) {
    for (const auto& path : candidates_on(*login, "tmux")) {
      if (is_executable_file(path)) return path;
    }
  }
  for (const auto& path : host.tmux_paths) {
    if (is_executable_file(path)) return path;
  }
  std::string searched = "tmux was not found on PATH " + detail::env_value(host, "PATH").value_or("(unset)");
  searched += login ? ", the login shell's PATH " + *login : std::string(", nor is the login shell's PATH known");
  if (!host.tmux_paths.empty()) {
    searched += ", nor at ";
    for (std::size_t i = 0; i < host.tmux_paths.size(); ++i) searched += (i == 0 ? "" : ", ") + host.tmux_paths[i];
  }
  return std::unexpected(std::move(searched));
}

base::Result<std::string> run(std::vector<std::string> args, std::vector<std::optional<std::string>> display,
                              const Host& host) {
  if (const auto socket = detail::non_blank(host.tmux_socket_path)) {
    args.insert(args.begin(), {"-S", *socket});
    if (!display.empty()) display.insert(display.begin(), 2, std::nullopt);
  }
  auto executable = tmux_executable(host);
  detail::ToolRun tool{.tool = "tmux", .executable = executable.value_or(std::string()), .args = std::move(args),
                       .display_overrides = std::move(display), .quote = true, .env = host.env};
  if (!executable) tool.not_found = std::move(executable.error());
  return detail::run_tool(tool, host);
}

base::Result<std::string> trimmed_pane(std::string_view pane_id) {
  const std::string_view pane = base::text::trim(pane_id);
  if (pane.empty()) return std::unexpected(std::string("tmux target requires paneId"));
  return std::string(pane);
}

}  // namespace

std::string tmux_literal_argument(std::string_view text) {
  // tmux reads an argument that ends in ";" as the end of the command (before "-l" or
  // "--" apply) and an argument that ends in "\\;" as the text with a plain ";" there.
  // Only the last character counts, so a text ending in ";" is written with "\\;" at
  // its end and arrives whole, whatever stands before that ";".
  std::string argument(text);
  if (argument.ends_with(';')) argument.insert(argument.size() - 1, 1, '\\');
  return argument;
}

std::vector<std::string_view> tmux_text_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  while (text.size() > max_bytes) {
    std::size_t cut = max_bytes;
    // Never inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    if (cut == 0) cut = max_bytes;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) pieces.push_back(text);
  return pieces;
}

Host on_server(Host host, const std::optional<std::string>& socket_path, std::optional<std::uint32_t> server_pid) {
  host.tmux_socket_path = detail::non_blank(socket_path);
  host.tmux_server_pid = server_pid;
  return host;
}

Host on_server(Host host, const types::TmuxBackend& backend) {
  return on_server(std::move(host), backend.socket_path, backend.server_pid);
}

base::Result<std::string> run_tmux(const std::vector<std::string>& args, const Host& host) {
  return run(args, {}, host);
}

std::string shell_quote(std::string_view value) { return detail::shell_quote(value); }

namespace {

// One tab-separated listing line cut into its fields.
std::vector<std::string_view> tab_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

std::vector<std::string_view> listing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

}  // namespace

std::optional<TmuxClientChoice> client_showing_pane(std::string_view pane_id, std::string_view pane_listing,
                                                    std::string_view client_listing) {
  // "session_id:window_id" of every window that holds the pane (a window linked into
  // several sessions is listed once per session).
  std::vector<std::pair<std::string, std::string>> homes;
  for (const std::string_view line : listing_lines(pane_listing)) {
    const auto f = tab_fields(line);
    if (f.size() >= 3 && f[0] == pane_id) homes.emplace_back(std::string(f[1]), std::string(f[2]));
  }
  std::optional<TmuxClientChoice> best;
  std::uint64_t best_activity = 0;
  bool best_on_pane = false;
  for (const std::string_view line : listing_lines(client_listing)) {
    const auto f = tab_fields(line);
    if (f.size() < 5 || base::text::trim(f[0]).empty()) continue;
    const auto home = std::find_if(homes.begin(), homes.end(), [&](const auto& h) { return h.first == f[2]; });
    if (home == homes.end()) continue;
    const bool on_pane = f[3] == pane_id;
    const std::uint64_t activity = detail::parse_u32(f[4]).value_or(0);
    // A client already on the pane first, then the one used last.
    if (best && (best_on_pane && !on_pane)) continue;
    if (best && best_on_pane == on_pane && activity <= best_activity) continue;
    best = TmuxClientChoice{.tty = std::string(f[0]), .pid = detail::parse_u32(f[1]),
                            .target = home->first + ":" + home->second + "." + std::string(pane_id)};
    best_activity = activity;
    best_on_pane = on_pane;
  }
  return best;
}

base::Status activate_tmux_pane(std::string_view pane_id, const Host& host) {
  auto pane = trimmed_pane(pane_id);
  if (!pane) return std::unexpected(pane.error());
  // The client that already shows the pane's session is the one switched (and its
  // terminal brought forward): switching whichever client tmux thinks current would take
  // another terminal's session out of sight.
  auto panes = run_tmux({"list-panes", "-a", "-F", "#{pane_id}\t#{session_id}\t#{window_id}"}, host);
  auto clients = panes ? run_tmux({"list-clients", "-F", std::string(kClientFormat)}, host)
                       : base::Result<std::string>(std::unexpected(std::string()));
  if (panes && clients) {
    if (auto client = client_showing_pane(*pane, *panes, *clients)) {
      auto switched = run_tmux({"switch-client", "-c", client->tty, "-t", client->target}, host);
      if (!switched) return std::unexpected(switched.error());
      // The pane is what typing reaches whatever has the focus; raising its terminal is
      // for the user's eyes, and a client on a terminal without a desktop window (a
      // remote login, a headless run) is no failure.
      if (host.desktop != nullptr) (void)host.desktop->activate_terminal_window(client->pid, client->tty);
      return {};
    }
  }
  // No client shows the session: tmux's current client is switched, else the pane is
  // selected for the next client that attaches.
  if (run_tmux({"switch-client", "-t", *pane}, host)) return {};
  auto selected = run_tmux({"select-pane", "-t", *pane}, host);
  if (!selected) return std::unexpected(selected.error());
  return {};
}

base::Status send_text_to_tmux_pane(std::string_view pane_id, std::string_view text, bool submit,
                                    const Host& host) {
  auto pane = trimmed_pane(pane_id);
  if (!pane) return std::unexpected(pane.error());
  if (text.empty()) return {};
  // tmux refuses a command line longer than its message size ("command too long"), so
  // a long text goes as several literal pieces, in order, each far below that bound.
  for (const std::string_view piece : tmux_text_pieces(text)) {
    auto typed = run({"send-keys", "-t", *pane, "-l", "--", tmux_literal_argument(piece)},
                     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, detail::hidden_text(piece)},
                     host);
    if (!typed) return std::unexpected(typed.error());
  }
  if (submit) {
    auto entered = run_tmux({"send-keys", "-t", *pane, "Enter"}, host);
    if (!entered) return std::unexpected(entered.error());
  }
  return {};
}

base::Result<std::vector<types::TmuxPaneInfo>> discover_tmux_panes(const Host& host) {
  // -u: a client in a locale without UTF-8 gets every tab of the format as "_".
  auto listing = run_tmux({"-u", "list-panes", "-a", "-F", std::string(kPaneFormat)}, host);
  if (!listing) return std::unexpected(listing.error());
  std::vector<types::TmuxPaneInfo> panes;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto pane = parse_tmux_pane_line(line)) panes.push_back(std::move(*pane));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return panes;
}

std::optional<types::TmuxPaneInfo> parse_tmux_pane_line(std::string_view line) {
  std::vector<std::string_view> parts;
  std::string_view rest = line;
  while (parts.size() < 7) {
    const auto tab = rest.find('\t');
    if (tab == std::string_view::npos) break;
    parts.push_back(rest.substr(0, tab));
    rest.remove_prefix(tab + 1);
  }
  parts.push_back(rest);
  if (parts.size() < 5) return std::nullopt;
  types::TmuxPaneInfo pane{.pane_id = std::string(parts[0]), .session_name = std::string(parts[1]),
                           .window_name = std::string(parts[2]), .current_command = std::string(parts[3]),
                           .current_path = std::string(parts[4]), .title = {}, .pid = {}, .tty = {}};
  if (parts.size() > 5) pane.title = std::string(parts[5]);
  if (parts.size() > 6) pane.pid = detail::parse_u32(parts[6]);
  if (parts.size() > 7) {
    const std::string_view tty = base::text::trim(parts[7]);
    if (!tty.empty()) pane.tty = std::string(tty);
  }
  return pane;
}

}  // namespace murmex_text_injection::tmux

namespace app_lib::tui_targets::tmux {
namespace mti = murmex_text_injection;

namespace {

bool pane_id_matches(const mti::types::TmuxPaneInfo& pane, const kivo_tovik_protocol::TerminalContext& context) {
  return context.tmux_pane && *context.tmux_pane == pane.pane_id;
}
bool session_matches(const mti::types::TmuxPaneInfo& pane, const kivo_tovik_protocol::TerminalContext& context) {
  return context.tmux_session && *context.tmux_session == pane.session_name;
}
bool pid_matches(const mti::types::TmuxPaneInfo& pane, const kivo_tovik_protocol::TerminalContext& context) {
  return context.process_id && pane.pid && *context.process_id == *pane.pid;
}
bool tty_matches(const mti::types::TmuxPaneInfo& pane, const kivo_tovik_protocol::TerminalContext& context) {
  return context.tty && pane.tty &&
         mti::detail::normalize_tty(*context.tty) == mti::detail::normalize_tty(*pane.tty);
}

}  // namespace

bool pane_matches_context(const mti::types::TmuxPaneInfo& pane, const kivo_tovik_protocol::TerminalContext& context) {
  return pane_id_matches(pane, context) || session_matches(pane, context) || pid_matches(pane, context) ||
         tty_matches(pane, context);
}

base::Result<std::optional<mti::types::TuiTarget>> resolve_tmux_target_by_context(
    const kivo_tovik_protocol::TerminalContext& context, const mti::Host& host) {
  const std::optional<std::string> socket = mti::detail::non_blank(context.tmux_socket_path);
  auto panes = mti::tmux::discover_tmux_panes(mti::tmux::on_server(host, socket, context.tmux_server_pid));
  if (!panes) return std::unexpected(panes.error());

  const mti::types::TmuxPaneInfo* chosen = nullptr;
  using Matcher = bool (*)(const mti::types::TmuxPaneInfo&, const kivo_tovik_protocol::TerminalContext&);
  for (const Matcher matcher : {Matcher{&pane_id_matches}, Matcher{&pid_matches}, Matcher{&tty_matches}}) {
    for (const auto& pane : *panes) {
      if (matcher(pane, context)) {
        chosen = &pane;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr && context.tmux_session) {
    const mti::types::TmuxPaneInfo* only = nullptr;
    std::size_t count = 0;
    for (const auto& pane : *panes) {
      if (session_matches(pane, context)) {
        only = &pane;
        ++count;
      }
    }
    if (count == 1) chosen = only;
  }
  if (chosen == nullptr) return std::optional<mti::types::TuiTarget>{};
  return std::optional<mti::types::TuiTarget>{mti::types::TuiTarget{
      .id = "session-location-tmux-" + chosen->pane_id,
      .name = "tmux " + chosen->pane_id,
      .backend = mti::types::TmuxBackend{.pane_id = chosen->pane_id, .socket_path = socket,
                                         .server_pid = context.tmux_server_pid},
      .current_directory = context.current_directory,
  }};
}

}  // namespace app_lib::tui_targets::tmux
