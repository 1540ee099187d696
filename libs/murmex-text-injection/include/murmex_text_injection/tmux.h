// The tmux backend: run tmux, list its panes, focus a pane and type text into it.
// Every call blocks while tmux runs (bounded by Host::run_timeout); no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace murmex_text_injection::tmux {

// The listing format of discover_tmux_panes (tab separated).
inline constexpr std::string_view kPaneFormat =
    "#{pane_id}\t#{session_name}\t#{window_name}\t#{pane_current_command}\t#{pane_current_path}\t#{pane_title}"
    "\t#{pane_pid}\t#{pane_tty}";

// `host` driving the tmux server a hook reported (its socket, blank: the default one,
// and its server pid); every call below then reaches that server with its own binary.
[[nodiscard]] Host on_server(Host host, const std::optional<std::string>& socket_path,
                             std::optional<std::uint32_t> server_pid);
[[nodiscard]] Host on_server(Host host, const types::TmuxBackend& backend);

// Runs tmux with `args` and the host's environment unchanged; standard output or the
// runner's error text ("Command: ...\nError: ...").
[[nodiscard]] base::Result<std::string> run_tmux(const std::vector<std::string>& args,
                                                 const Host& host = default_host());

[[nodiscard]] std::string shell_quote(std::string_view value);

// Brings the pane forward. A client attached to a session that holds the pane is
// switched to it ("switch-client -c {tty} -t {session}:{window}.{pane}", a client already
// on the pane first, else the one used last) and its terminal window is raised through
// the desktop layer when the host has one; the other clients keep what they show. Only
// when no client shows such a session: "switch-client -t {pane}", falling back to
// "select-pane -t {pane}" when it fails.
[[nodiscard]] base::Status activate_tmux_pane(std::string_view pane_id, const Host& host = default_host());

// The client listing format activate_tmux_pane reads (tab separated).
inline constexpr std::string_view kClientFormat =
    "#{client_tty}\t#{client_pid}\t#{session_id}\t#{pane_id}\t#{client_activity}";

struct TmuxClientChoice {
  std::string tty;
  std::optional<std::uint32_t> pid;
  std::string target;  // "{session_id}:{window_id}.{pane_id}"
  friend bool operator==(const TmuxClientChoice&, const TmuxClientChoice&) = default;
};

// From a "#{pane_id}\t#{session_id}\t#{window_id}" listing of every pane and a
// kClientFormat listing of the clients: the client to switch to `pane_id`, none when no
// client is attached to a session holding it.
[[nodiscard]] std::optional<TmuxClientChoice> client_showing_pane(std::string_view pane_id,
                                                                  std::string_view pane_listing,
                                                                  std::string_view client_listing);

// Types `text` literally ("send-keys -t {pane} -l -- {text}"), then Enter when `submit`.
// A text longer than kSendKeysPieceBytes goes in pieces, in order. Empty text runs
// nothing. Error texts show the text as "<N chars>".
[[nodiscard]] base::Status send_text_to_tmux_pane(std::string_view pane_id, std::string_view text, bool submit,
                                                  const Host& host = default_host());

// Every pane of the server, in tmux's order.
[[nodiscard]] base::Result<std::vector<types::TmuxPaneInfo>> discover_tmux_panes(const Host& host = default_host());

// The largest piece of text one send-keys carries: well below the 16 KiB tmux allows
// one command message, the other arguments included.
inline constexpr std::size_t kSendKeysPieceBytes = 8192;

// The send-keys argument that tmux turns back into exactly `text` (a final ";" escaped).
[[nodiscard]] std::string tmux_literal_argument(std::string_view text);

// `text` cut into pieces of at most `max_bytes`, never inside a UTF-8 sequence.
[[nodiscard]] std::vector<std::string_view> tmux_text_pieces(std::string_view text,
                                                             std::size_t max_bytes = kSendKeysPieceBytes);

// One listing line; none when it has fewer than five fields.
[[nodiscard]] std::optional<types::TmuxPaneInfo> parse_tmux_pane_line(std::string_view line);

}  // namespace murmex_text_injection::tmux
