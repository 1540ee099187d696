// The pet tracker's per-hook-event work with a full feed of 50 items: inserting an item
// (the cap drops one and the whole feed is copied for the announcement), the feed's JSON
// text as every announcement writes it, and a repeated pet state that changes nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "app_lib/pet_activity/tracker.h"

namespace {

using namespace app_lib::pet_activity;

CompanionMessageItem item(int i) {
  CompanionMessageItem m;
  m.item_id = "message-assistant-1760000000000-" + std::to_string(i);
  m.id = "claude-code:claude:0f9e2b7c-5b4e-4a71-9d1c-2f0a7e3c9b11:hook:" + m.item_id;
  m.provider = "claude-code";
  m.session_id = "claude:0f9e2b7c-5b4e-4a71-9d1c-2f0a7e3c9b11";
  m.kind = CompanionMessageKind::assistant_message;
  m.status = CompanionMessageStatus::resolved;
  m.timestamp_ms = 1760000000000 + static_cast<std::uint64_t>(i);
  m.title = "Assistant";
  m.session_title = "murmex";
  m.text = std::string(240, 'x');
  m.summary = m.text;
  m.jump_target = companion_jump_target(m.provider, m.session_id);
  return m;
}

PetActivityTracker full_tracker() {
  PetActivityTracker t;
  for (int i = 0; i < 50; ++i) (void)t.record_feed_item(item(i));
  return t;
}

void BM_RecordFeedItemIntoFullFeed(benchmark::State& state) {
  PetActivityTracker t = full_tracker();
  int next = 50;
  for (auto _ : state) benchmark::DoNotOptimize(t.record_feed_item(item(next++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordFeedItemIntoFullFeed);

void BM_EncodeFullFeed(benchmark::State& state) {
  const CompanionFeedSnapshot snapshot{full_tracker().items()};
  for (auto _ : state) benchmark::DoNotOptimize(base::json::write(base::json::encode_value(snapshot)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFullFeed);

void BM_RepeatedPetState(benchmark::State& state) {
  PetActivityTracker t;
  (void)t.record("claude-code", "claude:s", kivo_tovik_protocol::PetState::kBusy, std::nullopt, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.record("claude-code", "claude:s", kivo_tovik_protocol::PetState::kBusy, std::nullopt, 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedPetState);

}  // namespace
