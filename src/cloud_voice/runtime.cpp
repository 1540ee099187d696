// The recognition configuration selection, its provider and local builders and helpers,
// and the start-up normalisation of the cloud voice, active-model and language-model
// settings.
#include "app_lib/cloud_voice/runtime.h"

#include "base/url.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "app_lib/account/server_config.h"
#include "app_lib/account/state.h"
#include "app_lib/cloud_voice/module.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/llm/llm_catalog.h"
#include "app_lib/llm/provider_catalog.h"
#include "app_lib/settings/config.h"
#include "app_lib/settings_store.h"
#include "app_lib/voice_personalization/module.h"
#include "base/log.h"
#include "base/text.h"
#include "kivo_voice_engine/config/provider_catalog.h"
#include "kivo_voice_engine/config/runtime_builder.h"

namespace app_lib::cloud_voice {
namespace {

constexpr base::log::Target kCloudVoiceRuntimeLog{"app_lib::cloud_voice"};
constexpr std::string_view kAsrStream = "asr.stream";
constexpr std::string_view kTtsStream = "tts.stream";
constexpr std::string_view kDefaultAliyunModel = "qwen3-asr-flash-realtime";

namespace server = murmex_server_config;
using base::text::is_blank;

std::string trimmed(std::string_view s) { return std::string(base::text::trim(s)); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool is_bare_aliyun_word(std::string_view s) { return s == "aliyun" || s == "alibaba" || s == "dashscope"; }

const std::string* credential(const GenericCloudVoiceProviderConfig& profile, std::string_view key) {
  auto it = profile.credentials.find(std::string(key));
  return it == profile.credentials.end() ? nullptr : &it->second;
}

// The catalog's runtime configuration for an Aliyun ref; a blank ref or a bare
// provider word passes no model.
std::optional<kivo_voice_engine::config::provider_catalog::RuntimeProviderConfig> aliyun_asr_runtime(
    std::string_view ref) {
  const std::string r = trimmed(ref);
  std::optional<std::string_view> model;
  if (!r.empty() && !is_bare_aliyun_word(r)) model = r;
  return kivo_voice_engine::config::provider_catalog::build_runtime_config("aliyun", kAsrStream, model,
                                                                           std::nullopt);
}

}  // namespace

std::string cloud_voice_http_base_url(const base::EnvLookup& env) {
  return server::env_url(server::kVoiceHttpBaseUrlEnv, server::kDefaultVoiceHttpBaseUrl, env);
}

std::string murmex_openai_base_url(const base::EnvLookup& env) {
  return server::openai_compatible_base_url(cloud_voice_http_base_url(env));
}

GenericCloudVoiceProviderConfig murmex_profile(const CloudVoiceConfig& config, const base::EnvLookup& env) {
  if (auto it = config.providers.find(std::string(kMurmexProviderId)); it != config.providers.end()) {
    return it->second;
  }
  GenericCloudVoiceProviderConfig profile;
  profile.enabled = true;
  profile.endpoint = murmex_openai_base_url(env);
  profile.models.emplace(std::string(kAsrStream), std::string(kMurmexAsrRef));
  return profile;
}

std::string upstream_model_or_current(std::string_view provider, std::string_view capability, std::string_view model) {
  const std::string m = trimmed(model);
  if (m.empty()) return m;  // a blank id would select the capability's default model
  if (auto found = provider_catalog::model_for_provider_capability(provider, capability, m)) {
    return found->upstream_model_id.empty() ? found->id : found->upstream_model_id;
  }
  return m;
}

std::string murmex_selected_model(const GenericCloudVoiceProviderConfig& profile, std::string_view capability,
                                  const std::optional<std::string>& requested, std::string_view fallback) {
  const std::string r = requested ? trimmed(*requested) : std::string();
  if (r.empty() || r == kMurmexProviderId || r.starts_with(std::string(kMurmexProviderId) + "/")) {
    std::string model(fallback);
    if (auto it = profile.models.find(std::string(capability)); it != profile.models.end() && !is_blank(it->second)) {
      model = it->second;
    }
    return upstream_model_or_current(kMurmexProviderId, capability, model);
  }
  return r;
}

std::optional<std::string> generic_provider_proxy(const GenericCloudVoiceProviderConfig& profile) {
  if (!is_blank(profile.proxy)) return trimmed(profile.proxy);
  if (const std::string* proxy = credential(profile, "proxy"); proxy && !is_blank(*proxy)) return trimmed(*proxy);
  return std::nullopt;
}

std::string normalize_aliyun_asr_model_ref(std::string_view ref) {
  const std::string r = trimmed(ref);
  if (r.empty() || is_bare_aliyun_word(r)) return std::string(kDefaultAliyunModel);
  if (auto found = provider_catalog::model_for_provider_capability("aliyun", kAsrStream, r)) return found->id;
  return r;
}

std::string aliyun_selected_asr_model_ref(const GenericCloudVoiceProviderConfig& profile,
                                          const std::optional<std::string>& requested) {
  std::string r = requested ? trimmed(*requested) : std::string();
  if (r.empty() || is_bare_aliyun_word(r)) {
    auto it = profile.models.find(std::string(kAsrStream));
    r = it != profile.models.end() && !is_blank(it->second) ? it->second : std::string(kDefaultAliyunModel);
  }
  return normalize_aliyun_asr_model_ref(r);
}

std::string aliyun_asr_api_base(const GenericCloudVoiceProviderConfig& profile,
                                const std::optional<std::string>& catalog_endpoint) {
  std::string base = without_trailing_slashes(trimmed(profile.endpoint));
  for (std::string_view suffix : {std::string_view("/compatible-mode/v1"), std::string_view("/compatible-mode"),
                                  std::string_view("/api-ws/v1/inference")}) {
    if (ends_with(base, suffix)) {
      base.resize(base.size() - suffix.size());
      break;
    }
  }
  if (!base.empty()) return base;
  if (catalog_endpoint && !is_blank(*catalog_endpoint)) return without_trailing_slashes(trimmed(*catalog_endpoint));
  return std::string(kDefaultDashscopeOrigin);
}

base::Result<AsrConfig> build_murmex_asr_config(const CloudVoiceConfig& config, std::string_view model_ref,
                                                const std::optional<std::string>& access_token,
                                                const base::EnvLookup& env) {
  const GenericCloudVoiceProviderConfig profile = murmex_profile(config, env);
  if (!access_token || is_blank(*access_token)) return base::fail(std::string(kNotSignedIn));
  const std::string upstream =
      murmex_selected_model(profile, kAsrStream, std::string(model_ref), kVolcanoAsrRef);

  std::string http_base = trimmed(profile.endpoint);
  if (http_base.empty()) http_base = cloud_voice_http_base_url(env);
  auto validated = server::validate_runtime_url(http_base, "https");
  if (!validated) return std::unexpected(std::move(validated.error()));

  std::string base = without_trailing_slashes(std::move(*validated));
  if (ends_with(base, "/v1")) base.resize(base.size() - 3);
  base = replace_all(std::move(base), "https://", "wss://");
  base = replace_all(std::move(base), "http://", "ws://");
  // The whole value is percent-encoded: a "&", "#", "?" or "%" in the model text would
  // otherwise change the query that goes out with the bearer token.
  const std::string model = base::url::percent_encode(upstream, base::url::EncodeSet::component);
  auto url = server::validate_runtime_url(base + "/proxy/asr/ws?model=" + model, "wss");
  if (!url) return std::unexpected(std::move(url.error()));

  kivo_voice_engine::VolcanoAsrConfig volcano;
  volcano.endpoint_url = std::move(*url);
  volcano.access_key.clear();
  volcano.app_key.clear();
  volcano.resource_id.clear();
  volcano.language = "zh-CN";
  volcano.proxy = generic_provider_proxy(profile);
  volcano.bearer_token = *access_token;
  return AsrConfig(std::move(volcano));
}

base::Result<AsrConfig> build_aliyun_asr_config(const CloudVoiceConfig& config, std::string_view model_ref) {
  auto it = config.providers.find(std::string(kAliyunProviderId));
  if (it == config.providers.end()) return base::fail("Aliyun ASR requires provider configuration");
  const GenericCloudVoiceProviderConfig& profile = it->second;
  const std::string* key = credential(profile, "api_key");
  if (!key || is_blank(*key)) return base::fail("Aliyun ASR requires an API key");
  const std::string ref = aliyun_selected_asr_model_ref(profile, std::string(model_ref));
  auto runtime = aliyun_asr_runtime(ref);
  if (!runtime) return base::fail("Aliyun ASR model '" + ref + "' is not in the provider catalog");

  kivo_voice_engine::CloudAsrConfig cloud;
  cloud.vendor = "aliyun";
  std::optional<std::string> endpoint;
  if (runtime->endpoint) endpoint = runtime->endpoint->url;
  cloud.base_url = aliyun_asr_api_base(profile, endpoint);
  cloud.api_key = *key;
  cloud.model = runtime->model_id;
  if (auto lang = runtime->default_options.find("language"); lang != runtime->default_options.end()) {
    cloud.language = lang->second;
  }
  cloud.proxy = generic_provider_proxy(profile);
  cloud.sample_rate = runtime->sample_rate.value_or(16000);
  return AsrConfig(std::move(cloud));
}

base::Result<AsrConfig> build_openai_asr_config(const OpenAiCloudVoiceConfig& openai) {
  if (is_blank(openai.api_key)) return base::fail("OpenAI ASR requires an API key");
  kivo_voice_engine::CloudAsrConfig cloud;
  cloud.vendor = "openai";
  cloud.base_url = openai.api_base;
  cloud.api_key = openai.api_key;
  cloud.model = upstream_model_or_current("openai", "asr.transcribe", openai.model);
  if (!is_blank(openai.proxy)) cloud.proxy = trimmed(openai.proxy);
  cloud.sample_rate = 16000;
  return AsrConfig(std::move(cloud));
}

base::Result<AsrConfig> build_volcano_asr_config(const VolcanoVoiceConfig& volcano) {
  if (is_blank(volcano.access_key) || is_blank(volcano.asr_app_key)) {
    return base::fail("Volcano ASR requires access key and ASR app key");
  }
  namespace rb = kivo_voice_engine::config::runtime_builder;
  rb::RuntimeConfigOverrides overrides =
      rb::RuntimeConfigOverrides{}.credential("access_key", volcano.access_key).credential("asr_app_key",
                                                                                           volcano.asr_app_key);
  overrides.fields.insert_or_assign("language", volcano.language);
  return rb::build_asr_config("volcano", std::move(overrides), std::string(kVolcanoAsrRef));
}

AsrConfig streaming_asr_config(const kivo_voice_engine::model_registry::ModelInfo& entry,
                               std::string_view model_type) {
  kivo_voice_engine::StreamingAsrConfig config;
  config.model_dir = entry.local_dir;
  config.model_id = entry.id;
  config.model_type = std::string(model_type);
  return AsrConfig(std::move(config));
}

AsrConfig brasken_asr_config(const kivo_voice_engine::model_registry::ModelInfo& entry) {
  kivo_voice_engine::BraskenAsrConfig config;
  config.model_dir = replace_all(entry.default_variant, "/", "--");
  config.model_id = entry.default_variant;
  config.number_a = 0.3f;
  return AsrConfig(std::move(config));
}

AsrConfig default_asr_config(std::string_view ref) {
  if (ref == "paraformer" || ref == "sherpa-onnx/paraformer") return AsrConfig(kivo_voice_engine::ParaformerAsrConfig{});
  if (ref == "streaming_paraformer_zh" || ref == "sherpa-onnx/paraformer/streaming-paraformer-zh") {
    kivo_voice_engine::StreamingAsrConfig config;
    config.model_id = "sherpa-onnx/paraformer/streaming-paraformer-zh";
    config.model_type = "paraformer";
    return AsrConfig(std::move(config));
  }
  static constexpr std::array<std::string_view, 6> kRetired = {
      "asr_streaming_zipformer_zh_74m",
      "asr_streaming_zipformer_bilingual_zh_en",
      "asr_streaming_paraformer_trilingual_zh_cantonese_en",
      "sherpa-onnx/zipformer/streaming-zipformer-zh-74m",
      "sherpa-onnx/zipformer/streaming-zipformer-bilingual-zh-en",
      "sherpa-onnx/paraformer/streaming-paraformer-trilingual-zh-cantonese-en"};
  std::string_view lookup = ref;
  if (std::find(kRetired.begin(), kRetired.end(), ref) != kRetired.end()) {
    lookup = "asr_streaming_zipformer_small_bilingual_zh_en";
  }
  auto entry = kivo_voice_engine::model_registry::get_model_by_ref(lookup);
  if (entry && entry->category == "asr" && entry->streaming && !is_blank(entry->local_dir)) {
    if (entry->family == "qwen3-asr") return brasken_asr_config(*entry);
    if (entry->family == "streaming_zipformer") return streaming_asr_config(*entry, "transducer");
    if (entry->family == "streaming_paraformer") return streaming_asr_config(*entry, "paraformer");
  }
  return AsrConfig{};
}

std::string restrict_asr_ref(const std::optional<std::string>& requested) {
  if (!requested) return std::string(kMurmexAsrRef);
  std::string r = trimmed(*requested);
  if (r == kMurmexAsrRef || r == kMurmexProviderId) return r;
  return std::string(kMurmexAsrRef);
}

base::Result<AsrConfig> build_asr_config_for_settings(const CloudVoiceConfig& config, std::string_view ref,
                                                      const std::optional<std::string>& access_token,
                                                      const base::EnvLookup& env) {
  if (ref == kVolcanoAsrRef) return build_volcano_asr_config(config.volcano);
  if (ref == "gpt-4o-transcribe") return build_openai_asr_config(config.openai);
  if (is_aliyun_asr_ref(ref)) return build_aliyun_asr_config(config, ref);
  if (ref == kMurmexAsrRef || ref == kMurmexProviderId) return build_murmex_asr_config(config, ref, access_token, env);
  return default_asr_config(ref);
}

base::Result<AsrConfig> build_asr_config_for_ref(const AppHandle& app, const std::optional<std::string>& requested) {
  const std::string ref = restrict_asr_ref(requested);
  // Copied under the settings lock, which is released before the builder runs.
  const CloudVoiceConfig config = app.state<CloudVoiceConfigState>().get();
  const auto runtime = app.try_state<CloudVoiceRuntime>();
  const base::EnvLookup env = runtime ? runtime->env : base::process_env();
  return build_asr_config_for_settings(config, ref, llm::current_access_token(app), env);
}

ProviderAvailability provider_availability(const CloudVoiceConfig& config,
                                           const std::optional<std::string>& access_token) {
  ProviderAvailability a;
  a.volcano = config.volcano.enabled;
  a.xiaomi = config.xiaomi.enabled;
  a.edge = config.edge.enabled;
  a.openai = config.openai.enabled;
  a.xai = config.xai.enabled;
  a.aliyun = aliyun_asr_available(config);
  if (auto it = config.providers.find(std::string(kMinimaxProviderId)); it != config.providers.end()) {
    a.minimax = it->second.enabled;
  }
  a.murmex = murmex_voice_available(config, access_token);
  return a;
}

CloudVoiceConfig with_canonical_murmex_profile(CloudVoiceConfig config, const base::EnvLookup& env) {
  GenericCloudVoiceProviderConfig profile;
  if (auto it = config.providers.find(std::string(kMurmexProviderId)); it != config.providers.end()) {
    profile = it->second;
  }
  profile.credentials.erase("api_key");
  profile.credentials.erase("access_token");
  profile.models.insert_or_assign(std::string(kAsrStream), std::string(kMurmexAsrRef));
  profile.models.erase(std::string(kTtsStream));
  profile.voices.erase(std::string(kTtsStream));
  profile.endpoint = murmex_openai_base_url(env);
  profile.enabled = true;
  config.providers.insert_or_assign(std::string(kMurmexProviderId), std::move(profile));
  return config;
}

bool prune_active_models(ipc::ActiveModels& models, const ProviderAvailability& available) {
  bool cleared = false;
  auto clear_asr = [&] {
    models.asr.reset();
    cleared = true;
  };
  auto clear_tts = [&] {
    models.tts.reset();
    models.tts_voice.reset();
    cleared = true;
  };
  auto asr_is = [&](auto predicate) { return models.asr && predicate(*models.asr); };
  auto tts_is = [&](auto predicate) { return models.tts && predicate(*models.tts); };
  auto exactly = [](std::initializer_list<std::string_view> refs) {
    return [refs](std::string_view ref) { return std::find(refs.begin(), refs.end(), ref) != refs.end(); };
  };

  if (!available.volcano) {
    if (asr_is(is_volcano_asr_ref)) clear_asr();
    if (tts_is(is_volcano_tts_ref)) clear_tts();
  }
  if (!available.xiaomi && tts_is(is_xiaomi_tts_ref)) clear_tts();
  if (!available.edge && tts_is(is_edge_tts_ref)) clear_tts();
  if (!available.openai && asr_is(is_openai_asr_ref)) clear_asr();
  if (!available.xai && asr_is(exactly({"grok-stt", "xai/stt", "xai"}))) clear_asr();
  if (!available.aliyun && asr_is(is_aliyun_asr_ref)) clear_asr();
  if (!available.minimax && tts_is(is_minimax_tts_ref)) clear_tts();
  if (!available.murmex) {
    if (asr_is(exactly({kMurmexAsrRef, kMurmexProviderId}))) clear_asr();
    if (tts_is(exactly({kMurmexTtsRef, kMurmexProviderId}))) clear_tts();
  }
  return cleared;
}

namespace {

// `held_saves`: the language model's key saves, when the caller holds them.
base::Status normalize_murmex_cloud_config(const AppHandle& app, const std::unique_lock<std::mutex>& held_saves) {
  const auto runtime = app.try_state<CloudVoiceRuntime>();
  const base::EnvLookup env = runtime ? runtime->env : base::process_env();
  const std::optional<std::string> token = llm::current_access_token(app);

  // Phase A: the cloud voice settings.
  const CloudVoiceConfig updated = with_canonical_murmex_profile(app.state<CloudVoiceConfigState>().get(), env);
  const ProviderAvailability available = provider_availability(updated, token);
  if (auto saved = save_cloud_voice_config(app, updated); !saved) return saved;

  // Phase B: the active models, under their lock for the whole pruning.
  {
    auto& models = app.state<config::ActiveModelsState>();
    std::lock_guard lock(models.mu);
    if (prune_active_models(models.value, available)) {
      if (auto saved = config::save_active_models(app, models.value); !saved) return saved;
      (void)ipc::emit_event(app, ipc::event::ActiveModelsChanged{models.value});
    }
  }

  // Phase C: the language-model settings.
  auto llm_state = app.try_state<llm::LlmConfigState>();
  if (!llm_state) return base::fail("Murmex Cloud LLM settings are not available");
  llm::LlmConfig llm_config = llm_state->get();
  const std::string default_model = llm::murmex_cloud_default_llm_model();
  const std::string base_url = murmex_openai_base_url(env);
  bool found = false;
  for (auto& profile : llm_config.providers) {
    if (profile.id != kMurmexProviderId) continue;
    found = true;
    profile.enabled = true;
    profile.api_key.clear();
    profile.base_url = base_url;
    profile.model = llm_catalog::normalize_llm_model_id(kMurmexProviderId,
                                                        is_blank(profile.model) ? default_model : profile.model);
  }
  if (!found) {
    auto profile = llm_catalog::default_profile_for_provider(kMurmexProviderId);
    if (!profile) return base::fail("Murmex Cloud LLM provider is not available");
    profile->api_key.clear();
    profile->base_url = base_url;
    profile->model = default_model;
    profile->enabled = true;
    llm_config.providers.push_back(std::move(*profile));
  }
  // The language-model module's save keeps keys in the credential store, never in the file.
  return llm::set_llm_config(app, llm::normalize_llm_config(llm_config), *llm_state, held_saves);
}

}  // namespace

base::Status normalize_murmex_cloud_config(const AppHandle& app) { return normalize_murmex_cloud_config(app, {}); }

void initialize_voice_product_runtime(const AppHandle& app) {
  const auto runtime = app.try_state<CloudVoiceRuntime>();
  const base::EnvLookup env = runtime ? runtime->env : base::process_env();
  static std::atomic<bool> warned{false};
  if (auto warning = server::endpoint_override_warning("Cloud voice service", server::kVoiceHttpBaseUrlEnv,
                                                       server::loaded_dotenv(), env)) {
    if (!warned.exchange(true)) kCloudVoiceRuntimeLog.warn("{}", *warning);
  }

  // The vocabulary loads in the background; "voice_data" reports how it went. It reads
  // none of the settings below, so its database work overlaps their write.
  voice_personalization::start_voice_data_hydration(app);

  {
    auto& models = app.state<config::ActiveModelsState>();
    std::lock_guard lock(models.mu);
    models.value = config::load_active_models();
    if (!models.value.tts_voice && models.value.tts) {
      models.value.tts_voice = kivo_voice_engine::model_registry::get_default_tts_voice(*models.value.tts);
    }
  }
  // The normalisation stores up to three keys (cloud voice, active models, language
  // model): one write of settings.json for all of them. The language model's key saves
  // are held first: a key save takes them before the settings file, as the batch does.
  const auto key_saves = llm::hold_llm_key_saves(app);
  settings_store::WriteBatch batch(app);
  load_stored_cloud_voice_config(app);
  if (auto llm_state = app.try_state<llm::LlmConfigState>()) {
    llm_state->replace(llm::load_stored_llm_config(app, key_saves));
  }

  auto normalized = normalize_murmex_cloud_config(app, key_saves);
  if (auto written = batch.commit(); normalized && !written) normalized = std::move(written);
  if (!normalized) {
    kCloudVoiceRuntimeLog.warn("[MurmexAccount] Failed to normalize Murmex Cloud config: {}", normalized.error());
  }
}

std::optional<std::string> account_bearer_token(const AsrConfig& config) {
  const auto* volcano = std::get_if<kivo_voice_engine::VolcanoAsrConfig>(&config.value);
  if (!volcano || !volcano->bearer_token || is_blank(*volcano->bearer_token)) return std::nullopt;
  return volcano->bearer_token;
}

void note_cloud_voice_error(const AppHandle& app, std::string_view token, std::string_view error) {
  if (token.empty() || error.find("connection error: HTTP error: 401 ") == std::string_view::npos) return;
  murmex_account::report_token_refused(app, token);
}

}  // namespace app_lib::cloud_voice
