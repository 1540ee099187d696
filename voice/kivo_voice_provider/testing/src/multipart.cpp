// A strict multipart/form-data reader and a canonical WAVE header reader.
#include "kivo_voice_provider/testing/multipart.h"

#include "base/text.h"

namespace kivo_voice_provider::testing {

namespace {

// The value of parameter `key` in a header value such as `form-data; name="x"`.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = value.find(needle, at)) != std::string_view::npos) {
    const bool starts = at == 0 || value[at - 1] == ' ' || value[at - 1] == ';';
    at += needle.size();
    if (!starts) continue;
    if (at < value.size() && value[at] == '"') {
      const auto end = value.find('"', at + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(value.substr(at + 1, end - at - 1));
    }
    const auto end = value.find(';', at);
    return std::string(base::text::trim(value.substr(at, end == std::string_view::npos ? end : end - at)));
  }
  return std::nullopt;
}

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

base::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  if (!content_type.starts_with("multipart/form-data")) return base::fail("multipart", "content type " + std::string(content_type));
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return base::fail("multipart", "no boundary");
  const std::string delimiter = "--" + *boundary;
  if (!body.starts_with(delimiter + "\r\n")) return base::fail("multipart", "body does not start with the boundary");
  std::vector<FormPart> parts;
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return base::fail("multipart", "part headers without an end");
    FormPart part;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return base::fail("multipart", "header line " + std::string(line));
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::text::trim(line.substr(colon + 1))));
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    }
    for (const auto& [n, v] : part.headers) {
      if (base::text::equals_ignore_ascii_case(n, "Content-Disposition")) {
        if (!v.starts_with("form-data")) return base::fail("multipart", "disposition " + v);
        part.name = parameter(v, "name").value_or("");
        part.filename = parameter(v, "filename");
      } else if (base::text::equals_ignore_ascii_case(n, "Content-Type")) {
        part.content_type = v;
      }
    }
    if (part.name.empty()) return base::fail("multipart", "part without a name");
    const std::size_t data_start = head_end + 4;
    const auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return base::fail("multipart", "part without a closing boundary");
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    if (body.substr(at) == "--\r\n" || body.substr(at) == "--") return parts;
    if (!body.substr(at).starts_with("\r\n")) return base::fail("multipart", "junk after a boundary");
    at += 2;
  }
}

base::Result<WavFile> parse_wav(std::string_view b) {
  if (b.size() < 44) return base::fail("wav", "shorter than its header");
  if (b.substr(0, 4) != "RIFF" || b.substr(8, 8) != "WAVEfmt " || b.substr(36, 4) != "data") {
    return base::fail("wav", "chunk names");
  }
  if (le(b, 4, 4) != b.size() - 8) return base::fail("wav", "RIFF size");
  if (le(b, 16, 4) != 16) return base::fail("wav", "fmt size");
  if (le(b, 40, 4) != b.size() - 44) return base::fail("wav", "data size");
  WavFile out;
  out.format = static_cast<std::uint16_t>(le(b, 20, 2));
  out.channels = static_cast<std::uint16_t>(le(b, 22, 2));
  out.sample_rate = le(b, 24, 4);
  out.byte_rate = le(b, 28, 4);
  out.block_align = static_cast<std::uint16_t>(le(b, 32, 2));
  out.bits_per_sample = static_cast<std::uint16_t>(le(b, 34, 2));
  out.data = std::string(b.substr(44));
  return out;
}

}  // namespace kivo_voice_provider::testing
