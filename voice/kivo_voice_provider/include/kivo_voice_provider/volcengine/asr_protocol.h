// The Volcano binary frame codec (client frames, gzip, server frame decoding) and the
// response records carried by full server responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kivo_voice_provider::volcengine::asr_protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Largest payload a server frame may inflate to; larger ones make the frame malformed.
inline constexpr std::size_t kMaxDecompressedBytes = std::size_t{4} << 20;

inline constexpr std::uint8_t kFullClientRequest = 1;
inline constexpr std::uint8_t kAudioOnlyRequest = 2;
inline constexpr std::uint8_t kFullServerResponse = 9;
inline constexpr std::uint8_t kServerError = 15;

// One gzip member (RFC 1952) of the whole payload at level 6. Cannot fail.
[[nodiscard]] Bytes gzip_bytes(ByteView payload);

enum class GunzipError { invalid, too_large };
// Inflates the first gzip member of `data` (bytes after it are ignored); fails on data
// that is not gzip, a truncated member, or more than `max_output` bytes of output.
[[nodiscard]] std::expected<Bytes, GunzipError> gunzip_bytes(ByteView data, std::size_t max_output = kMaxDecompressedBytes);

// 11 11 11 00, sequence 1, compressed size, gzip(json).
[[nodiscard]] Bytes build_full_client_request(ByteView json);

// 11 21|23 01 00, sequence s (max(|sequence|, 1), negated when last), compressed size,
// gzip(pcm). An empty payload is still compressed.
[[nodiscard]] Bytes build_audio_only_request(ByteView pcm, std::int32_t sequence, bool last);

struct FullResponse {
  Bytes payload;  // decompressed when the compression nibble is 1 and it inflates
  std::optional<std::int32_t> sequence;
  std::uint8_t flags = 0;

  // Flags bit 1 set, or a negative sequence number.
  [[nodiscard]] bool is_last() const noexcept { return (flags & 0x2) != 0 || (sequence && *sequence < 0); }
  friend bool operator==(const FullResponse&, const FullResponse&) = default;
};

struct ServerError {
  std::uint32_t code = 0;
  std::string message;  // UTF-8, invalid sequences replaced by U+FFFD
  friend bool operator==(const ServerError&, const ServerError&) = default;
};

struct Other {
  std::uint8_t message_type = 0;
  Bytes rest;  // everything after the header
  friend bool operator==(const Other&, const Other&) = default;
};

using ServerFrame = std::variant<FullResponse, ServerError, Other>;

// Decodes one server frame; nullopt for malformed bytes (too short, a payload that
// overruns the frame, or one that inflates beyond kMaxDecompressedBytes).
[[nodiscard]] std::optional<ServerFrame> parse_server_response(ByteView bytes);

// Response records; every field takes its default when its key is missing, and keys
// not listed here are ignored.
struct AsrWord {
  std::string text;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  friend bool operator==(const AsrWord&, const AsrWord&) = default;
};

struct AsrUtterance {
  std::string text;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::vector<AsrWord> words;
  bool definite = false;
  friend bool operator==(const AsrUtterance&, const AsrUtterance&) = default;
};

struct AsrAdditions {
  std::optional<std::string> log_id;
  friend bool operator==(const AsrAdditions&, const AsrAdditions&) = default;
};

struct AsrResult {
  std::string text;
  std::vector<AsrUtterance> utterances;
  std::optional<AsrAdditions> additions;
  friend bool operator==(const AsrResult&, const AsrResult&) = default;
};

struct AsrAudioInfo {
  std::int64_t duration = 0;
  friend bool operator==(const AsrAudioInfo&, const AsrAudioInfo&) = default;
};

struct AsrServerResponse {
  std::optional<AsrResult> result;
  std::optional<AsrAudioInfo> audio_info;
};

// Reads a full response payload; errors are the JSON reader's messages (syntax, wrong
// type, a key given twice, trailing text).
[[nodiscard]] base::Result<AsrServerResponse> parse_asr_response(std::string_view json);

}  // namespace kivo_voice_provider::volcengine::asr_protocol
