// The embedded model catalog documents (generated source).
#pragma once

#include <string_view>

namespace kivo_voice_engine::model_registry::detail {

extern const std::string_view kCatalogJson;
extern const std::string_view kKwsJson;
extern const std::string_view kAsrJson;
extern const std::string_view kTtsJson;
extern const std::string_view kSpeakerJson;

}  // namespace kivo_voice_engine::model_registry::detail
