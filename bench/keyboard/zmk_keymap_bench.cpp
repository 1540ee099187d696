// A ZMK keymap read on the host side: reassembling a keymap response frame (4 layers of
// 60 keys) and decoding it, and turning every binding into its label and neutral action.
#include <benchmark/benchmark.h>

#include "murmex_keyboard/driver/zmk_driver.h"
#include "murmex_keyboard/semantic.h"
#include "murmex_keyboard/zmk_studio/framing.h"
#include "zmk/studio.pb.h"

namespace {

using namespace murmex_keyboard;

::zmk::studio::Response keymap_response() {
  ::zmk::studio::Response response;
  auto* keymap = response.mutable_request_response()->mutable_keymap()->mutable_get_keymap();
  for (std::uint32_t l = 0; l < 4; ++l) {
    auto* layer = keymap->add_layers();
    layer->set_id(l);
    layer->set_name("Layer " + std::to_string(l));
    for (std::uint32_t k = 0; k < 60; ++k) {
      auto* b = layer->add_bindings();
      b->set_behavior_id(static_cast<std::int32_t>(k % 3));
      b->set_param1(k % 3 == 0 ? 0x070004 + k % 40 : k % 4);
    }
  }
  return response;
}

void BM_ZmkKeymapFrameDecode(benchmark::State& state) {
  std::string payload;
  keymap_response().SerializeToString(&payload);
  const auto frame = zmk_studio::encode_studio_frame(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  zmk_studio::StudioFrameParser parser;
  for (auto _ : state) {
    for (const std::uint8_t b : frame) {
      if (!parser.push(b)) continue;
      ::zmk::studio::Response response;
      benchmark::DoNotOptimize(response.ParseFromArray(parser.payload().data(), static_cast<int>(parser.payload().size())));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ZmkKeymapFrameDecode);

void BM_ZmkKeymapLabelsAndActions(benchmark::State& state) {
  driver::BehaviorDetailsMap details;
  details[0].set_display_name("Key Press");
  auto* p = details[0].add_metadata()->add_param1();
  p->mutable_hid_usage()->set_keyboard_max(255);
  details[1].set_display_name("Momentary Layer");
  details[1].add_metadata()->add_param1()->mutable_layer_id();
  std::vector<zmk_studio::StudioBinding> bindings;
  for (std::uint32_t k = 0; k < 240; ++k) {
    bindings.push_back({k, static_cast<std::int32_t>(k % 3), k % 3 == 0 ? 0x070004 + k % 40 : k % 4, 0});
  }
  for (auto _ : state) {
    for (const auto& b : bindings) {
      benchmark::DoNotOptimize(driver::binding_display(b, details));
      benchmark::DoNotOptimize(semantic::action_from_raw_binding(semantic::ZmkRawBinding{b.behavior_id, b.param1, b.param2}));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bindings.size()));
}
BENCHMARK(BM_ZmkKeymapLabelsAndActions);

}  // namespace
