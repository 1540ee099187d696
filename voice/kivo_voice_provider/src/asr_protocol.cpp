// Volcano frame encoding and decoding over zlib, and the response record reader.
#include "kivo_voice_provider/volcengine/asr_protocol.h"

#include <zlib.h>

#include <algorithm>

#include "base/check.h"
#include "base/json/codec.h"
#include "base/text.h"

namespace kivo_voice_provider::volcengine::asr_protocol {

// Declared here, where the reader is instantiated, so the records' header stays free
// of the JSON library.
constexpr auto json_record(base::json::Tag<AsrWord>) {
  using namespace base::json;
  return record<AsrWord>("AsrWord", field("text", &AsrWord::text).defaulted(),
                         field("start_time", &AsrWord::start_time).defaulted(),
                         field("end_time", &AsrWord::end_time).defaulted());
}
constexpr auto json_record(base::json::Tag<AsrUtterance>) {
  using namespace base::json;
  return record<AsrUtterance>("AsrUtterance", field("text", &AsrUtterance::text).defaulted(),
                              field("start_time", &AsrUtterance::start_time).defaulted(),
                              field("end_time", &AsrUtterance::end_time).defaulted(),
                              field("words", &AsrUtterance::words).defaulted(),
                              field("definite", &AsrUtterance::definite).defaulted());
}
constexpr auto json_record(base::json::Tag<AsrAdditions>) {
  using namespace base::json;
  return record<AsrAdditions>("AsrAdditions", field("log_id", &AsrAdditions::log_id).defaulted());
}
constexpr auto json_record(base::json::Tag<AsrResult>) {
  using namespace base::json;
  return record<AsrResult>("AsrResult", field("text", &AsrResult::text).defaulted(),
                           field("utterances", &AsrResult::utterances).defaulted(),
                           field("additions", &AsrResult::additions).defaulted());
}
constexpr auto json_record(base::json::Tag<AsrAudioInfo>) {
  using namespace base::json;
  return record<AsrAudioInfo>("AsrAudioInfo", field("duration", &AsrAudioInfo::duration).defaulted());
}
constexpr auto json_record(base::json::Tag<AsrServerResponse>) {
  using namespace base::json;
  return record<AsrServerResponse>("AsrServerResponse", field("result", &AsrServerResponse::result).defaulted(),
                                   field("audio_info", &AsrServerResponse::audio_info).defaulted());
}

namespace {

void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

Bytes frame(std::uint8_t type_flags, std::uint8_t serial_compress, std::int32_t sequence, ByteView payload) {
  const Bytes compressed = gzip_bytes(payload);
  Bytes out(12 + compressed.size());
  out[0] = 0x11;
  out[1] = type_flags;
  out[2] = serial_compress;
  out[3] = 0x00;
  put_u32(out.data() + 4, static_cast<std::uint32_t>(sequence));
  put_u32(out.data() + 8, static_cast<std::uint32_t>(compressed.size()));
  std::copy(compressed.begin(), compressed.end(), out.begin() + 12);
  return out;
}

// gzip wrapper (16) around a 32 KiB window (15); memory level 8 is zlib's default.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipLevel = 6;

}  // namespace

namespace {

// One deflate state per thread, reset for every payload: deflateReset keeps the
// window and hash tables allocated, and a reset stream writes the same member as a
// fresh one. Initialising them costs more than compressing one 6400-byte packet.
class Deflater {
 public:
  Deflater() {
    base::check(deflateInit2(&zs_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK,
                "gzip: deflateInit2 failed");
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Bytes compress(ByteView payload) {
    base::check(deflateReset(&zs_) == Z_OK, "gzip: deflateReset failed");
    Bytes out(deflateBound(&zs_, static_cast<uLong>(payload.size())));
    zs_.next_in = const_cast<Bytef*>(payload.data());
    zs_.avail_in = static_cast<uInt>(payload.size());
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    base::check(deflate(&zs_, Z_FINISH) == Z_STREAM_END, "gzip: deflate did not finish in its bound");
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
};

}  // namespace

Bytes gzip_bytes(ByteView payload) {
  thread_local Deflater deflater;
  return deflater.compress(payload);
}

std::expected<Bytes, GunzipError> gunzip_bytes(ByteView data, std::size_t max_output) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return std::unexpected(GunzipError::invalid);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  std::uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t produced = sizeof chunk - zs.avail_out;
    if (out.size() + produced > max_output) {
      inflateEnd(&zs);
      return std::unexpected(GunzipError::too_large);
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) break;  // truncated member
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(GunzipError::invalid);
  return out;
}

Bytes build_full_client_request(ByteView json) { return frame(0x11, 0x11, 1, json); }

Bytes build_audio_only_request(ByteView pcm, std::int32_t sequence, bool last) {
  // |INT32_MIN| does not fit: it saturates at INT32_MAX.
  std::int32_t s = sequence == INT32_MIN ? INT32_MAX : (sequence < 0 ? -sequence : sequence);
  if (s < 1) s = 1;
  return frame(last ? 0x23 : 0x21, 0x01, last ? -s : s, pcm);
}

std::optional<ServerFrame> parse_server_response(ByteView bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t h = std::size_t{static_cast<std::uint8_t>(bytes[0] & 0x0F)} * 4;
  if (bytes.size() < h) return std::nullopt;
  const std::uint8_t type = bytes[1] >> 4;
  const std::uint8_t flags = bytes[1] & 0x0F;
  const std::uint8_t compression = bytes[2] & 0x0F;
  if (type == kFullServerResponse) {
    FullResponse out;
    out.flags = flags;
    std::size_t size_at = h;
    if ((flags & 0x1) != 0) {
      if (bytes.size() < h + 8) return std::nullopt;
      out.sequence = static_cast<std::int32_t>(get_u32(bytes, h));
      size_at = h + 4;
    } else if (bytes.size() < h + 4) {
      return std::nullopt;
    }
    const std::size_t size = get_u32(bytes, size_at);
    const std::size_t start = size_at + 4;
    if (bytes.size() - start < size) return std::nullopt;
    const ByteView payload = bytes.subspan(start, size);
    if (compression == 1) {
      auto inflated = gunzip_bytes(payload);
      if (inflated) {
        out.payload = std::move(*inflated);
      } else if (inflated.error() == GunzipError::too_large) {
        return std::nullopt;
      } else {
        out.payload.assign(payload.begin(), payload.end());
      }
    } else {
      out.payload.assign(payload.begin(), payload.end());
    }
    return out;
  }
  if (type == kServerError) {
    if (bytes.size() < h + 4) return std::nullopt;
    ServerError out;
    out.code = get_u32(bytes, h);
    if (bytes.size() > h + 8) {
      const std::size_t size = get_u32(bytes, h + 4);
      if (bytes.size() - (h + 8) >= size) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data() + h + 8), size);
        out.message = base::text::from_utf8_lossy(text);
      }
    }
    return out;
  }
  return Other{type, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(h), bytes.end())};
}

base::Result<AsrServerResponse> parse_asr_response(std::string_view json) {
  return base::json::decode<AsrServerResponse>(json);
}

}  // namespace kivo_voice_provider::volcengine::asr_protocol
