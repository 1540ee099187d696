// The phrase normalisation of the vocabulary.
#include "app_lib/voice_personalization/types.h"

#include "base/text.h"

namespace app_lib::voice_personalization {

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view piece : base::text::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

}  // namespace app_lib::voice_personalization
