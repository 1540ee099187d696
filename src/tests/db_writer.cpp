// Test helper: writes every table family of drevan.db through the application's own
// stores, round after round, until it is killed. Usage: app_lib_db_writer <home> <first round>
// The application runs with its directories rooted at <home>. Each round N:
//  - upserts session record "s<N%4>" (project "round-N", working dir "/w/N");
//  - inserts polish activity row "p<N>" (original text "round-N");
//  - upserts vocabulary term "v<N%4>" (phrase "round-N", usage count N);
//  - appends local agent message "round-N" to session "las_crash";
//  - replaces the user polish templates with one, "t<N%4>" named "round-N";
//  - sets the memory profile's learning switch to N being odd;
// and prints "saved N" once all of them have returned.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_lib/activity.h"
#include "app_lib/db.h"
#include "app_lib/headless_windows.h"
#include "app_lib/local_agent/store.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/polish/storage.h"
#include "app_lib/run.h"
#include "app_lib/session_store/record_store.h"
#include "app_lib/voice_personalization/store.h"
#include "base/runtime/runtime.h"

namespace {

[[noreturn]] void die(const std::string& step, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), error.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_lib_db_writer <home> <first round>\n");
    return 2;
  }
  auto app = app_lib::App::start({.paths = base::Paths::rooted_at(argv[1]),
                                  .windows = std::make_shared<app_lib::HeadlessWindowHost>(),
                                  .worker_threads = 2});
  const app_lib::AppHandle& handle = app->handle();
  auto pool = app_lib::db::drevan_pool(handle);
  if (!pool) die("pool", pool.error());
  app_lib::session_store::SqliteSessionRecordStore records(handle);
  auto vocabulary = app_lib::voice_personalization::VoicePersonalizationStore::open_pool(*pool);
  if (!vocabulary) die("vocabulary", vocabulary.error());
  auto agent = app_lib::local_agent::store::LocalAgentStore::open(*pool);
  if (!agent) die("local agent", agent.error());
  if (auto s = agent->ensure_session("las_crash", "crash"); !s) die("agent session", s.error());
  auto memory = app_lib::memory_profile::store::MemoryProfileStore::open(*pool);
  if (!memory) die("memory", memory.error());
  if (auto s = app_lib::polish::ensure_polish_template_schema(**pool); !s) die("templates", s.error());

  for (unsigned long n = std::strtoul(argv[2], nullptr, 10);; ++n) {
    const std::string round = "round-" + std::to_string(n);
    kivo_tovik_protocol::SessionRecord record;
    record.id = "s" + std::to_string(n % 4);
    record.provider = kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode;
    record.created_at = "2026-12-17T00:00:00Z";
    record.last_active = "2026-12-17T00:00:00Z";
    record.project_name = round;
    record.working_dir = "/w/" + std::to_string(n);
    app->runtime().block_on(records.upsert(record));

    app_lib::activity::PolishInsert polish;
    polish.id = "p" + std::to_string(n);
    polish.template_id = "t";
    polish.template_name = "t";
    polish.original_text = round;
    polish.status = "success";
    polish.started_at = "2026-12-17T00:00:00Z";
    polish.ended_at = "2026-12-17T00:00:01Z";
    if (auto s = app_lib::activity::insert_polish_blocking(handle, polish); !s) die("polish", s.error());

    app_lib::voice_personalization::VoiceDictionaryEntry term;
    term.id = "v" + std::to_string(n % 4);
    term.phrase = round;
    term.usage_count = static_cast<std::int32_t>(n);
    if (auto s = (*vocabulary)->upsert_vocabulary({&term, 1}); !s) die("vocabulary", s.error());

    if (auto s = agent->insert_message_with_metadata("las_crash", "user", round, std::nullopt, std::nullopt, std::nullopt);
        !s) {
      die("message", s.error());
    }

    app_lib::polish::PolishTemplate tpl;
    tpl.id = "t" + std::to_string(n % 4);
    tpl.name = round;
    tpl.prompt = "Rewrite: {{ text }}";
    if (auto s = app_lib::polish::save_polish_templates_with_pool(**pool, {tpl}); !s) die("templates", s.error());

    app_lib::memory_profile::types::MemoryProfileSettingsPatch patch;
    patch.learning_enabled = n % 2 == 1;
    if (auto s = memory->update_settings(patch); !s) die("memory", s.error());

    std::printf("saved %lu\n", n);
    std::fflush(stdout);
  }
}
