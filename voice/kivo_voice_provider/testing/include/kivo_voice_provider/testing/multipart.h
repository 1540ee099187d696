// Reading a multipart/form-data body part by part, and the RIFF/WAVE header of an
// uploaded file, for checks on what an upload client sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kivo_voice_provider::testing {

struct FormPart {
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string name;                                          // from Content-Disposition
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of `body` under the boundary of `content_type` ("multipart/form-data;
// boundary=..."). Fails on a missing boundary, a part without Content-Disposition
// form-data and a name, or a body that does not end with the closing delimiter.
[[nodiscard]] base::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body);

// The fields of a canonical 44-byte PCM WAVE header and the data that follows it.
struct WavFile {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::string data;
};

// Fails unless the RIFF size, the chunk names and sizes and the data length agree.
[[nodiscard]] base::Result<WavFile> parse_wav(std::string_view bytes);

}  // namespace kivo_voice_provider::testing
