// The scripted JSON WebSocket servers: the message checks of the three protocols over
// the shared scripted WebSocket server.
#include "kivo_voice_provider/testing/json_ws_server.h"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/uuid.h"
#include "scripted_ws_server.h"

namespace kivo_voice_provider::testing {

using Json = nlohmann::json;  // std::map objects: dump() writes keys in ascending order

namespace {

bool is_v4(const std::string& text) {
  auto id = base::Uuid::parse(text);
  return id && id->version() == 4 && id->to_string() == text;
}

Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

std::string string_at(const Json& j, const char* a, const char* b = nullptr) {
  if (!j.is_object() || !j.contains(a)) return {};
  const Json& v = j.at(a);
  if (b == nullptr) return v.is_string() ? v.get<std::string>() : std::string{};
  if (!v.is_object() || !v.contains(b) || !v.at(b).is_string()) return {};
  return v.at(b).get<std::string>();
}

// The checks of one connection's client messages.
struct ConnectionCheck {
  JsonWsProtocol protocol;
  std::size_t count = 0;
  bool server_ready = false;  // "transcript.created" / "task-started" went out
  bool audio_end = false;
  bool commit_seen = false;
  bool last_was_commit = false;
  std::string task_id;
  std::set<std::string> event_ids;
  std::vector<std::string> violations;
  std::string audio;

  void violation(std::string text) { violations.push_back(fmt::format("message {}: {}", count, text)); }

  void note_server_text(std::string_view text) {
    const Json j = parse_json(text);
    if (protocol == JsonWsProtocol::Xai && string_at(j, "type") == "transcript.created") server_ready = true;
    if (protocol == JsonWsProtocol::DashScopeTask && string_at(j, "header", "event") == "task-started") {
      server_ready = true;
    }
  }

  // Parses and checks the compact, sorted form; discarded on failure.
  Json sorted_json(const std::string& data) {
    Json j = parse_json(data);
    if (j.is_discarded()) {
      violation("not JSON: " + data);
    } else if (j.dump() != data) {
      violation("not compact with ascending keys: " + data);
    }
    return j;
  }

  void check_event_id(const Json& j, std::string_view label) {
    const std::string id = string_at(j, "event_id");
    const std::string prefix = "event_" + std::string(label) + "_";
    if (!id.starts_with(prefix) || !is_v4(id.substr(prefix.size()))) violation("event id " + id);
    if (!event_ids.insert(id).second) violation("repeated event id " + id);
  }

  void on_message(bool text, const std::string& data) {
    if (audio_end) violation("sent after the end of the audio");
    switch (protocol) {
      case JsonWsProtocol::Xai: on_xai(text, data); break;
      case JsonWsProtocol::DashScopeTask: on_task(text, data); break;
      case JsonWsProtocol::QwenRealtime: on_qwen(text, data); break;
    }
    ++count;
  }

  void on_xai(bool text, const std::string& data) {
    if (!text) {
      if (!server_ready) violation("audio before transcript.created");
      if (data.size() % 2 != 0) violation("odd PCM length");
      audio += data;
      return;
    }
    if (data != R"({"type":"audio.done"})") return violation("unexpected text " + data);
    audio_end = true;
  }

  void on_task(bool text, const std::string& data) {
    if (count == 0) {
      if (!text) return violation("first message is binary");
      const Json j = sorted_json(data);
      task_id = string_at(j, "header", "task_id");
      if (!is_v4(task_id)) violation("task id " + task_id);
      const Json* rate = nullptr;
      if (j.contains("payload") && j["payload"].contains("parameters") && j["payload"]["parameters"].contains("sample_rate")) {
        rate = &j["payload"]["parameters"]["sample_rate"];
      }
      if (rate == nullptr || !rate->is_number_unsigned()) return violation("sample rate missing: " + data);
      const Json expected = {
          {"header", {{"action", "run-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
          {"payload",
           {{"task_group", "audio"}, {"task", "asr"}, {"function", "recognition"},
            {"model", string_at(j["payload"], "model")},
            {"parameters", {{"format", "pcm"}, {"sample_rate", *rate}}}, {"input", Json::object()}}}};
      if (j != expected || !j["payload"]["model"].is_string()) violation("run-task " + data);
      return;
    }
    if (!text) {
      if (!server_ready) violation("audio before task-started");
      if (data.empty()) violation("empty audio message");
      if (data.size() % 2 != 0) violation("odd PCM length");
      audio += data;
      return;
    }
    const Json j = sorted_json(data);
    const Json expected = {{"header", {{"action", "finish-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
                           {"payload", {{"input", Json::object()}}}};
    if (j != expected) return violation("unexpected text " + data);
    audio_end = true;
  }

  void on_qwen(bool text, const std::string& data) {
    if (!text) return violation("binary message");
    const Json j = sorted_json(data);
    const std::string type = string_at(j, "type");
    const bool after_commit = last_was_commit;
    last_was_commit = false;
    if (count == 0) {
      if (type != "session.update") return violation("first event " + type);
      check_event_id(j, "session_update");
      const Json* rate = j.contains("session") && j["session"].contains("sample_rate") ? &j["session"]["sample_rate"] : nullptr;
      if (rate == nullptr || !rate->is_number_unsigned()) return violation("sample rate missing: " + data);
      const Json expected = {{"event_id", j["event_id"]},
                             {"type", "session.update"},
                             {"session",
                              {{"modalities", {"text"}},
                               {"input_audio_format", "pcm"},
                               {"sample_rate", *rate},
                               {"turn_detection", nullptr}}}};
      if (j != expected) violation("session.update " + data);
      return;
    }
    if (type == "input_audio_buffer.append") {
      check_event_id(j, "audio_append");
      if (commit_seen) violation("append after commit");
      if (j.size() != 3 || !j.contains("audio") || !j["audio"].is_string()) return violation("append " + data);
      auto pcm = base::hash::base64_decode(j["audio"].get<std::string>());
      if (!pcm) return violation("audio is not Base64: " + pcm.error());
      if (pcm->empty()) violation("empty audio");
      if (pcm->size() % 2 != 0) violation("odd PCM length");
      audio.append(pcm->begin(), pcm->end());
    } else if (type == "input_audio_buffer.commit") {
      check_event_id(j, "audio_commit");
      if (j.size() != 2) violation("commit " + data);
      if (commit_seen) violation("second commit");
      commit_seen = true;
      last_was_commit = true;
    } else if (type == "session.finish") {
      check_event_id(j, "session_finish");
      if (j.size() != 2) violation("finish " + data);
      if (!after_commit) violation("finish without a commit right before it");
      audio_end = true;
    } else {
      violation("unexpected event " + data);
    }
  }
};

}  // namespace

struct ScriptedJsonWsServer::Impl {
  JsonWsProtocol protocol = JsonWsProtocol::Xai;
  mutable std::mutex mu;
  std::vector<WsAction> script;
  std::vector<ClientMessage> messages;
  std::string audio;
  std::vector<std::string> violations;
  // Declared last: destroyed first, so the server thread has stopped before the
  // records it writes go.
  std::unique_ptr<detail::ScriptedWsServer> server;

  // One connection's checks; what they find is copied into the server's records.
  struct Connection final : detail::ConnectionProtocol {
    explicit Connection(Impl& server) : server(&server) { check.protocol = server.protocol; }
    void on_client_message(bool text, std::string data) override {
      ClientMessage m{text, std::move(data)};
      const std::size_t before_violations = check.violations.size();
      const std::size_t before_audio = check.audio.size();
      check.on_message(m.text, m.data);
      std::lock_guard lock(server->mu);
      for (std::size_t i = before_violations; i < check.violations.size(); ++i) {
        server->violations.push_back(check.violations[i]);
      }
      server->audio += check.audio.substr(before_audio);
      server->messages.push_back(std::move(m));
    }
    void on_server_text(std::string_view text) override { check.note_server_text(text); }
    Impl* server;
    ConnectionCheck check;
  };

  detail::ConnectionPlan plan() {
    auto connection = std::make_shared<Connection>(*this);
    struct WaitFor {
      std::shared_ptr<Connection> c;
      std::function<bool()> operator()(const WaitMessages& w) const {
        return [c = c, count = w.count] { return c->check.count >= count; };
      }
      std::function<bool()> operator()(const WaitAudioEnd&) const {
        return [c = c] { return c->check.audio_end; };
      }
    };
    std::lock_guard lock(mu);
    return {connection, detail::connection_steps(script, WaitFor{connection})};
  }
};

ScriptedJsonWsServer::ScriptedJsonWsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ScriptedJsonWsServer>> ScriptedJsonWsServer::start(JsonWsServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->protocol = options.protocol;
  Impl* raw = impl.get();
  auto server = detail::ScriptedWsServer::start(
      {std::move(options.tls), options.refuse_status, "JSON WebSocket server"}, [raw] { return raw->plan(); });
  if (!server) return std::unexpected(std::move(server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<ScriptedJsonWsServer>(new ScriptedJsonWsServer(std::move(impl)));
}

ScriptedJsonWsServer::~ScriptedJsonWsServer() = default;

std::uint16_t ScriptedJsonWsServer::port() const { return impl_->server->port(); }

std::string ScriptedJsonWsServer::http_url(std::string_view path) const {
  return impl_->server->url("http", "https", path);
}

std::string ScriptedJsonWsServer::ws_url(std::string_view path) const { return impl_->server->url("ws", "wss", path); }

void ScriptedJsonWsServer::set_script(std::vector<WsAction> script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<RecordedHandshake> ScriptedJsonWsServer::handshakes() const { return impl_->server->handshakes(); }

std::vector<ClientMessage> ScriptedJsonWsServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::string ScriptedJsonWsServer::audio() const {
  std::lock_guard lock(impl_->mu);
  return impl_->audio;
}

std::vector<std::string> ScriptedJsonWsServer::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

bool ScriptedJsonWsServer::client_sent_close() const { return impl_->server->client_sent_close(); }

bool ScriptedJsonWsServer::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->server->wait_for_ended(count, timeout);
}

}  // namespace kivo_voice_provider::testing
