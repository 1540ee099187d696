// Blocking frame I/O over a connected socket descriptor: what the hook bridge (one
// envelope out, one response back) and test peers use. No threads, no Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo_tovik_core::hooks::frame_io {

// Connects a stream socket to the Unix socket at `path`: "connect hook socket: <cause>".
[[nodiscard]] base::Result<int> connect_unix(const std::string& path);

// Writes the four length bytes then the payload: "write len: ..." / "write payload: ...".
[[nodiscard]] base::Status write_frame(int fd, std::string_view payload);

// Reads one frame of at most `max_length` payload bytes: "read len: ...", "frame too
// large: <n>", "read payload: ..."; a peer closing early is "unexpected end of file".
[[nodiscard]] base::Result<std::string> read_frame(int fd, std::uint32_t max_length);

}  // namespace kivo_tovik_core::hooks::frame_io
