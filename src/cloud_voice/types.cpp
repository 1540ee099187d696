// Defaults, provider ref predicates and availability rules of the cloud voice settings.
#include "app_lib/cloud_voice/types.h"

#include <algorithm>
#include <array>

#include "app_lib/llm/provider_catalog.h"
#include "base/text.h"
#include "kivo_voice_engine/model_registry.h"

namespace app_lib::cloud_voice {
namespace {

// The registry's default voice; the registry is compiled in, so it is read once.
const std::string& registry_voice(std::string_view ref) {
  struct Voices {
    std::string volcano;
    std::string edge;
  };
  static const Voices voices = [] {
    namespace reg = kivo_voice_engine::model_registry;
    return Voices{reg::get_default_tts_voice("volcano").value_or("zh_female_shuangkuaisisi_moon_bigtts"),
                  reg::get_default_tts_voice("msedge").value_or("zh-CN-XiaoxiaoNeural")};
  }();
  return ref == "volcano" ? voices.volcano : voices.edge;
}

template <std::size_t N>
bool in_list(std::string_view ref, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), ref) != list.end();
}

// The catalog model of `provider` and `capability` matching `ref`; accepted when its id
// is `required` (or any id when `required` is empty).
bool catalog_accepts(std::string_view provider, std::string_view capability, std::string_view ref,
                     std::string_view required) {
  if (base::text::is_blank(ref)) return false;  // a blank ref would select the default model
  auto model = provider_catalog::model_for_provider_capability(provider, capability, ref);
  if (!model) return false;
  return required.empty() || model->id == required;
}

}  // namespace

std::string default_volcano_asr_endpoint() { return "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel"; }
std::string default_volcano_tts_endpoint() { return "wss://openspeech.bytedance.com/api/v3/tts/bidirection"; }
std::string default_volcano_asr_resource() { return "volcengine/seed-asr"; }
std::string default_volcano_tts_resource() { return "volcengine/seed-tts"; }
std::string default_volcano_language() { return "zh-CN"; }
std::string default_volcano_voice() { return registry_voice("volcano"); }
std::string default_edge_voice() { return registry_voice("msedge"); }
std::string default_xiaomi_endpoint() { return "https://api.xiaomimimo.com/v1"; }
std::string default_xiaomi_model() { return "xiaomi/mimo-v2.5-tts"; }
std::string default_xiaomi_voice() { return "mimo_default"; }
std::string default_xiaomi_format() { return "pcm16"; }

bool is_volcano_asr_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 3> kFixed = {"volcengine/seed-asr", "volcengine", "volcano"};
  return in_list(ref, kFixed) || catalog_accepts("volcengine", "asr.stream", ref, "volcengine/seed-asr");
}

bool is_volcano_tts_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 3> kFixed = {"volcengine/seed-tts", "volcengine", "volcano"};
  return in_list(ref, kFixed) || catalog_accepts("volcengine", "tts.stream", ref, "volcengine/seed-tts");
}

bool is_openai_asr_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 4> kFixed = {"openai", "gpt-4o-transcribe", "gpt-4o-mini-transcribe",
                                                             "openai/gpt-4o-mini-transcribe"};
  return in_list(ref, kFixed) ||
         catalog_accepts("openai", "asr.transcribe", ref, "openai/gpt-4o-mini-transcribe");
}

bool is_aliyun_asr_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 5> kFixed = {
      "aliyun", "alibaba", "dashscope", "aliyun/paraformer-realtime-v2", "aliyun/qwen3-asr-flash-realtime"};
  const std::string_view trimmed = base::text::trim(ref);
  return in_list(trimmed, kFixed) || catalog_accepts("aliyun", "asr.stream", trimmed, "");
}

bool is_xiaomi_tts_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 4> kFixed = {"mimo", "xiaomi", "mimo-v2.5-tts",
                                                             "xiaomi/mimo-v2.5-tts"};
  return in_list(ref, kFixed) || catalog_accepts("xiaomi", "tts.stream", ref, "xiaomi/mimo-v2.5-tts");
}

bool is_edge_tts_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 4> kFixed = {"edge", "msedge", "ms-edge", "msedge/tts"};
  return in_list(ref, kFixed) || catalog_accepts("msedge", "tts.stream", ref, "msedge/tts");
}

bool is_minimax_tts_ref(std::string_view ref) {
  static constexpr std::array<std::string_view, 4> kFixed = {"minimax", "minimax/speech-01-turbo",
                                                             "speech-01-turbo", "speech-02"};
  return in_list(ref, kFixed) || catalog_accepts("minimax", "tts.stream", ref, "minimax/speech-01-turbo");
}

bool aliyun_asr_available(const CloudVoiceConfig& config) {
  auto it = config.providers.find(std::string(kAliyunProviderId));
  if (it == config.providers.end() || !it->second.enabled) return false;
  auto key = it->second.credentials.find("api_key");
  return key != it->second.credentials.end() && !base::text::is_blank(key->second);
}

bool murmex_voice_available(const CloudVoiceConfig& config, const std::optional<std::string>& access_token) {
  if (!access_token || base::text::is_blank(*access_token)) return false;
  auto it = config.providers.find(std::string(kMurmexProviderId));
  return it != config.providers.end() && !base::text::is_blank(it->second.endpoint);
}

}  // namespace app_lib::cloud_voice
