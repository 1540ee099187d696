// Shared by the voice session tests: an application handle on a manual clock with the
// fake window registry, a real drevan.db in a temporary home, a recording event hub, a
// scripted result delivery, a backlight recorder and a scripted input simulator.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "../../tests/app_fixture.h"
#include "app_lib/activity.h"
#include "app_lib/db.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/pipeline_events.h"
#include "app_lib/voice_session/state.h"
#include "base/check.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"

namespace app_lib::voice_input::test {

using namespace std::chrono_literals;
using base::json::Value;

inline Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error() << " in " << text;
  return parsed.value_or(Value());
}

// Every notification as "<client or *> <method> <params as JSON>", in order.
class RecordingHub final : public WsHub {
 public:
  // Also handed every notification when set (the local API's client registry).
  std::shared_ptr<WsHub> forward;

  bool send_to_client(std::string_view client_id, const JsonRpcEvent& event) override {
    record(std::string(client_id), event);
    if (forward) (void)forward->send_to_client(client_id, event);
    return true;
  }
  void broadcast(const JsonRpcEvent& event) override {
    record("*", event);
    if (forward) forward->broadcast(event);
  }
  bool client_present(std::string_view client_id) const override {
    return !forward || forward->client_present(client_id);
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void record(std::string to, const JsonRpcEvent& event) {
    EXPECT_EQ(event.to_json()["jsonrpc"], "2.0");
    std::lock_guard lock(mu_);
    lines_.push_back(to + " " + event.method + " " + base::json::write(event.params));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Result delivery with scripted answers; `finalize_with` runs the step once with the
// scripted committed flag. Calls recorded as "deliver <text>|<source>|<template>|<conversation>"
// and "stage <text>|<source>|<template>", then "finalize <kind>".
class ScriptedDelivery final : public VoiceResultDelivery {
 public:
  base::Result<delivery::TextDeliveryOutcome> deliver_answer = delivery::TextDeliveryOutcome::delivered();
  delivery::TextDeliveryOutcome stage_answer = delivery::TextDeliveryOutcome::staged_on_floater();
  bool committed = true;

  boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>> deliver_polished_text(
      AppHandle, delivery::DeliveryOperationReceipt, delivery::PolishedDelivery request) override {
    record("deliver " + request.text + "|" + request.source_text + "|" + request.template_id.value_or("-") + "|" +
           (request.agent_conversation ? request.agent_conversation->provider : "-"));
    co_return deliver_answer;
  }
  delivery::TextDeliveryOutcome stage_pending_delivery(const AppHandle&, delivery::StagingRequest request,
                                                       const delivery::DeliveryOperationReceipt&) override {
    record("stage " + request.text + "|" + request.source_text + "|" + request.template_id.value_or("-"));
    {
      std::lock_guard lock(mu_);
      stage_states.push_back(request.state);
      stage_copies.push_back(request.copy_to_clipboard);
    }
    return stage_answer;
  }
  void finalize_with(delivery::TextDeliveryOutcome outcome, const AppHandle&, std::function<void(bool)> step) override {
    record("finalize " + std::string(delivery::debug_name(outcome.kind())));
    step(committed);
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The state and clipboard flag of each staging, in order.
  std::vector<delivery::PendingDeliveryState> stage_states;
  std::vector<bool> stage_copies;

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records each backlight restore ("backlight <generation>") as keyboard management does.
class BacklightRecorder final : public delivery::KeyboardManagementServices {
 public:
  void apply_idle_backlight_after_voice_flow_exit(const AppHandle&, VoiceSurfaceRevision surface) override {
    std::lock_guard lock(mu_);
    calls_.push_back("backlight " + surface.as_wire());
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Indexes of the pipeline commands the tests look for among those a session sends.
inline constexpr std::size_t kCommit = 2, kCancel = 3, kShutdown = 6;
static_assert(std::is_same_v<std::variant_alternative_t<kCommit, kivo_voice_pipeline::PipelineCommand>,
                             kivo_voice_pipeline::command::Commit> &&
              std::is_same_v<std::variant_alternative_t<kCancel, kivo_voice_pipeline::PipelineCommand>,
                             kivo_voice_pipeline::command::Cancel> &&
              std::is_same_v<std::variant_alternative_t<kShutdown, kivo_voice_pipeline::PipelineCommand>,
                             kivo_voice_pipeline::command::Shutdown>);

class VoiceSessionTest : public ::testing::Test {
 protected:
  VoiceSessionTest() {
    delivery_services->keyboard = backlight;
    delivery::install_delivery_services(delivery_services);
    delivery::testing::reset_delivery_runtime();
    (void)app.manage(std::make_shared<VoiceInputManagerSlot>());
    (void)app.manage(std::make_shared<VoiceEngineStatusState>());
    (void)app.manage(std::make_shared<voice_latency::VoiceLatencyTraces>());
    (void)app.manage(std::make_shared<EventBus>(EventBus{hub}));
    (void)app.manage(std::make_shared<VoiceResultDeliveryState>(VoiceResultDeliveryState{scripted_delivery}));
    (void)app.manage(std::make_shared<VoiceSessionClock>(VoiceSessionClock{clock}));
    (void)app.manage(std::make_shared<db::AppSqlitePoolState>());
    (void)app.manage(std::make_shared<startup_service::StartupServiceRegistry>());
    (void)app.manage(std::make_shared<ipc::CommandTable>());
    manager_slot(app).manager.emplace();
    generation = voice_surface::begin_voice_surface();
  }
  ~VoiceSessionTest() override {
    rt.shutdown();
    delivery::install_delivery_services(nullptr);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Installs an active session in the manager (which must exist); its command queue's
  // receiving end is kept in `commands`.
  ActiveVoiceSession& install(std::string session_id = "s-1", bool polish = false) {
    base::check(manager_slot(app).manager.has_value(), "a session installed without its manager");
    ActiveVoiceSession session;
    session.session_id = std::move(session_id);
    session.source_window = "floater";
    session.client_id = client;
    session.surface_generation = generation;
    session.receipt.surface_generation = generation;
    if (polish) session.polish_context = polish_context();
    auto [tx, rx] = base::rt::channel<kivo_voice_pipeline::PipelineCommand>(64);
    session.command_sender.emplace(std::move(tx));
    commands.emplace(std::move(rx));
    auto& slot = manager_slot(app);
    const std::string id = session.session_id;
    slot.manager->active.emplace(std::move(session));
    voice_latency::start_trace(app, id, generation, "floater", "voice", "ptt");
    return *slot.manager->active;
  }
  [[nodiscard]] ActiveVoiceSession* active() { return manager_slot(app).manager->active ? &*manager_slot(app).manager->active : nullptr; }

  static PreparedPolishContext polish_context() {
    PreparedPolishContext context;
    context.template_id = "tidy";
    context.polish_template.id = "tidy";
    context.polish_template.name = "Tidy up";
    return context;
  }

  PipelineEventContext context(std::string session_id = "s-1", bool polish = false) {
    PipelineEventContext c{app, std::move(session_id), generation, client, "floater", "voice", false, false, nullptr};
    if (polish) c.polish = std::make_shared<ActivePolishPipeline>(ActivePolishPipeline::create(app, polish_context()));
    return c;
  }

  // Window events except the latency marks, as "<name> <payload>".
  [[nodiscard]] std::vector<std::string> window_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event != "voice-latency-marked" && e.event != startup_service::kChangedEvent) {
        out.push_back(e.event + " " + e.payload);
      }
    }
    return out;
  }
  [[nodiscard]] std::vector<Value> latency_payloads() const {
    std::vector<Value> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == "voice-latency-marked") out.push_back(json(e.payload));
    }
    return out;
  }
  // Stage names with their detail ("stage" or "stage {detail}").
  [[nodiscard]] std::vector<std::string> latency_stages() const {
    std::vector<std::string> out;
    for (const auto& p : latency_payloads()) {
      std::string line = p["stage"].get<std::string>();
      if (p.contains("detail")) line += " " + base::json::write(p["detail"]);
      out.push_back(line);
    }
    return out;
  }
  // Commands the session's pipeline queue received so far, by index name.
  [[nodiscard]] std::vector<std::size_t> received_commands() {
    std::vector<std::size_t> out;
    if (!commands) return out;
    while (auto c = commands->try_recv()) out.push_back(c->index());
    return out;
  }
  // polish_records rows as "template_id|template_name|status|original|result|error|original_chars|result_chars|provider".
  std::vector<std::string> polish_rows() {
    auto pool = db::drevan_pool(app);
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return {};
    auto lease = (*pool)->acquire();
    auto exists = (*lease)->query_optional("SELECT name FROM sqlite_master WHERE name = 'polish_records'",
                                           [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
    if (!exists || !*exists) return {};
    auto got = (*lease)->query_all(
        "SELECT template_id, template_name, status, original_text, result_text, error, original_chars, result_chars, "
        "llm_provider, duration_ms FROM polish_records ORDER BY rowid",
        [](const base::sqlite::Statement& s) -> base::Result<std::string> {
          auto text = [&](int i) {
            auto v = s.get<std::optional<std::string>>(i);
            return v && *v ? **v : std::string("NULL");
          };
          return text(0) + "|" + text(1) + "|" + text(2) + "|" + text(3) + "|" + text(4) + "|" + text(5) + "|" +
                 std::to_string(*s.get<std::int64_t>(6)) + "|" + std::to_string(*s.get<std::int64_t>(7)) + "|" +
                 text(8) + "|" + std::to_string(*s.get<std::int64_t>(9));
        });
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<std::string>{});
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  app_lib::testing::TempHome home;
  std::shared_ptr<platform::fake::FakeWindows> fake_windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {}, .windows = std::make_shared<PlatformWindowHost>(fake_windows),
                         .runtime = &rt, .main_thread = nullptr}};
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<ScriptedDelivery> scripted_delivery = std::make_shared<ScriptedDelivery>();
  std::shared_ptr<BacklightRecorder> backlight = std::make_shared<BacklightRecorder>();
  std::shared_ptr<delivery::DeliveryServices> delivery_services = std::make_shared<delivery::DeliveryServices>();
  std::optional<std::string> client = "c-1";
  VoiceSurfaceRevision generation{};
  std::optional<base::rt::Receiver<kivo_voice_pipeline::PipelineCommand>> commands;
};

}  // namespace app_lib::voice_input::test
