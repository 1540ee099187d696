// The owner of a loopback listener, from the kernel's socket tables: each line holds
// "sl: local rem st tx:rx tr:tm retrnsmt uid ...", addresses as hexadecimal words in
// memory order and ports in host order, state 0A for a listening socket.
#include "kivo_tovik_agent_codex/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/text.h"

namespace kivo_tovik_agent_codex::listener_owner {

namespace {

constexpr std::string_view kListen = "0A";

template <typename T>
std::optional<T> hex_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:3DE3" (IPv4) or 32 hexadecimal digits, ':' and the port (IPv6).
std::optional<TcpEndpoint> parse_local(std::string_view text, bool v6) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon != (v6 ? 32u : 8u)) return std::nullopt;
  TcpEndpoint endpoint;
  endpoint.v6 = v6;
  for (std::size_t i = 0; i < (v6 ? 4u : 1u); ++i) {
    const auto word = hex_number<std::uint32_t>(text.substr(i * 8, 8));
    if (!word) return std::nullopt;
    endpoint.words[i] = *word;
  }
  const auto port = hex_number<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  endpoint.port = *port;
  return endpoint;
}

constexpr std::array<std::uint32_t, 4> kNone{};

std::array<std::uint32_t, 4> mapped(std::uint32_t v4) { return {0, 0, htonl(0xffff), v4}; }

// An IPv4-mapped IPv6 peer is the IPv4 address it maps.
TcpEndpoint normalised(TcpEndpoint peer) {
  if (peer.v6 && peer.words[0] == 0 && peer.words[1] == 0 && peer.words[2] == htonl(0xffff)) {
    peer = TcpEndpoint{false, {peer.words[3], 0, 0, 0}, peer.port};
  }
  return peer;
}

bool accepts(const TcpEndpoint& local, const TcpEndpoint& peer) {
  if (local.port != peer.port) return false;
  if (!local.v6) return !peer.v6 && (local.words[0] == peer.words[0] || local.words[0] == 0);
  if (local.words == kNone) return true;  // the IPv6 wildcard may take IPv4 too
  return peer.v6 ? local.words == peer.words : local.words == mapped(peer.words[0]);
}

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return TcpEndpoint{false, {in.sin_addr.s_addr, 0, 0, 0}, ntohs(in.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    TcpEndpoint endpoint{true, {}, ntohs(in6.sin6_port)};
    std::memcpy(endpoint.words.data(), in6.sin6_addr.s6_addr, sizeof(endpoint.words));
    return normalised(endpoint);
  }
  return std::nullopt;
}

bool is_loopback(const TcpEndpoint& peer) {
  if (!peer.v6) return (ntohl(peer.words[0]) >> 24) == 127;
  return peer.words == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)};
}

std::string address_text(const TcpEndpoint& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.v6) {
    in6_addr address{};
    std::memcpy(address.s6_addr, peer.words.data(), sizeof(peer.words));
    ::inet_ntop(AF_INET6, &address, text, sizeof(text));
  } else {
    in_addr address{peer.words[0]};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
  }
  return text;
}

std::string read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uid_t> listening_owners(std::string_view table, bool table_v6, const TcpEndpoint& peer) {
  const TcpEndpoint target = normalised(peer);
  std::vector<uid_t> owners;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const auto fields = base::text::split_white_space(line);
    if (fields.size() < 8 || fields[3] != kListen) continue;
    const auto local = parse_local(fields[1], table_v6);
    if (!local || !accepts(*local, target)) continue;
    uid_t uid{};
    const auto [at, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (error != std::errc() || at != fields[7].data() + fields[7].size()) continue;
    owners.push_back(uid);
  }
  return owners;
}

std::vector<std::uint64_t> listening_inodes(std::string_view table, bool table_v6, const TcpEndpoint& peer) {
  const TcpEndpoint target = normalised(peer);
  std::vector<std::uint64_t> inodes;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const auto fields = base::text::split_white_space(line);
    if (fields.size() < 10 || fields[3] != kListen) continue;
    const auto local = parse_local(fields[1], table_v6);
    if (!local || !accepts(*local, target)) continue;
    std::uint64_t inode = 0;
    const auto [at, error] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (error != std::errc() || at != fields[9].data() + fields[9].size() || inode == 0) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

namespace {

// Whether the process of `proc_dir` holds a descriptor linked to one of `links`. Only
// this account's processes can be read; the others, and one that ends while it is read,
// hold none.
bool holds_any(const std::filesystem::path& proc_dir, const std::vector<std::string>& links) {
  std::error_code error;
  try {
    for (const auto& fd : std::filesystem::directory_iterator(proc_dir / "fd", error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
      if (!link_error && std::find(links.begin(), links.end(), target) != links.end()) return true;
    }
  } catch (const std::filesystem::filesystem_error&) {
  }
  return false;
}

}  // namespace

std::vector<int> listening_processes(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  const auto peer = endpoint_of(address);
  if (!peer || !is_loopback(*peer)) return {};
  std::vector<std::uint64_t> inodes = listening_inodes(read_table("/proc/net/tcp"), false, *peer);
  for (const auto inode : listening_inodes(read_table("/proc/net/tcp6"), true, *peer)) inodes.push_back(inode);
  if (inodes.empty()) return {};
  std::vector<std::string> links;
  for (const auto inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<int> pids;
  std::error_code error;
  try {
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      int pid = 0;
      const auto [at, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (bad != std::errc() || at != name.data() + name.size() || pid <= 0 || pid == ::getpid()) continue;
      if (holds_any(entry.path(), links)) pids.push_back(pid);
    }
  } catch (const std::filesystem::filesystem_error&) {
    // /proc could not be read to its end: the holders found so far.
  }
  return pids;
}

base::Status check_loopback_listener_is_ours(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail("socket peer", std::strerror(errno));
  }
  const auto peer = endpoint_of(address);
  if (!peer) return base::fail("socket peer", "not an IP address");
  if (!is_loopback(*peer)) return {};
  std::vector<uid_t> owners = listening_owners(read_table("/proc/net/tcp"), false, *peer);
  for (const uid_t uid : listening_owners(read_table("/proc/net/tcp6"), true, *peer)) owners.push_back(uid);
  const std::string where = "port " + std::to_string(peer->port) + " of " + address_text(*peer);
  if (owners.empty()) return base::fail("no listening socket found for " + where);
  for (const uid_t uid : owners) {
    if (uid != ::geteuid()) {
      return base::fail(where + " is held by another account (uid " + std::to_string(uid) + ")");
    }
  }
  return {};
}

}  // namespace kivo_tovik_agent_codex::listener_owner
