// Who listens at the other end of a loopback TCP connection: the owner uid of the
// listening socket, read from the kernel's socket tables (/proc/net/tcp and tcp6), so
// that a secret is only sent to a server of this account.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kivo_tovik_agent_codex::listener_owner {

// An address as the socket tables print it: IPv4 as one 32-bit word in memory order
// (the first word), IPv6 as four such words; the port in host order.
struct TcpEndpoint {
  bool v6 = false;
  std::array<std::uint32_t, 4> words{};
  std::uint16_t port = 0;
};

// The uid of every listening entry of `table` (the text of /proc/net/tcp, or of tcp6
// when `table_v6`) that takes connections to `peer`: the same port and the peer's own
// address, the family's wildcard, or for an IPv4 peer an IPv6 wildcard or its mapped
// address. Lines that do not parse are skipped.
[[nodiscard]] std::vector<uid_t> listening_owners(std::string_view table, bool table_v6, const TcpEndpoint& peer);

// The inode of every listening entry of `table` that takes connections to `peer` (as
// listening_owners matches them).
[[nodiscard]] std::vector<std::uint64_t> listening_inodes(std::string_view table, bool table_v6,
                                                          const TcpEndpoint& peer);

// The processes of this account (other than this one) that hold the listening socket at
// the other end of a connected loopback socket; none when nothing is found.
[[nodiscard]] std::vector<int> listening_processes(int socket);

// For a connected socket whose peer is a loopback address: succeeds only when a
// listening socket for that address and port is found and each one found belongs to
// this process's effective uid. Errors: "port <port> of <address> is held by another
// account (uid <uid>)", "no listening socket found for port <port> of <address>",
// "socket peer: <cause>". A peer outside loopback is not checked.
[[nodiscard]] base::Status check_loopback_listener_is_ours(int socket);

}  // namespace kivo_tovik_agent_codex::listener_owner
