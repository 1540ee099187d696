// A ZMK Studio keyboard on a real pseudo-terminal with a standard keymap and behavior
// list ("Key Press", "None", "Momentary Layer", "Transparent"), and the platform the
// drivers reach it through.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/clock.h"
#include "murmex_keyboard/driver/keyboard_driver.h"
#include "murmex_keyboard/testing/zmk_studio_emulator.h"
#include "platform/fake/bluetooth_le.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::testing {

inline ::zmk::behaviors::BehaviorParameterValueDescription hid_usage_param(std::string name) {
  ::zmk::behaviors::BehaviorParameterValueDescription d;
  d.set_name(std::move(name));
  d.mutable_hid_usage()->set_keyboard_max(255);
  d.mutable_hid_usage()->set_consumer_max(0xFFFF);
  return d;
}

inline ::zmk::behaviors::BehaviorBindingParametersSet param_set(
    std::vector<::zmk::behaviors::BehaviorParameterValueDescription> p1,
    std::vector<::zmk::behaviors::BehaviorParameterValueDescription> p2 = {}) {
  ::zmk::behaviors::BehaviorBindingParametersSet set;
  for (auto& d : p1) *set.add_param1() = std::move(d);
  for (auto& d : p2) *set.add_param2() = std::move(d);
  return set;
}

inline void add_binding(::zmk::keymap::Layer& layer, std::int32_t behavior, std::uint32_t p1, std::uint32_t p2 = 0) {
  auto* b = layer.add_bindings();
  b->set_behavior_id(behavior);
  b->set_param1(p1);
  b->set_param2(p2);
}

// Behaviors: 1 "Key Press" (a HID usage), 2 "None", 3 "Momentary Layer" (a layer),
// 4 "Transparent", 12 unknown to the keyboard.
inline void script_standard_keyboard(ZmkStudioEmulator& keyboard) {
  keyboard.add_behavior(1, "Key Press", {param_set({hid_usage_param("Key")})});
  keyboard.add_behavior(2, "None");
  ::zmk::behaviors::BehaviorParameterValueDescription layer;
  layer.set_name("Layer");
  layer.mutable_layer_id();
  keyboard.add_behavior(3, "Momentary Layer", {param_set({layer})});
  ::zmk::behaviors::BehaviorParameterValueDescription nil;
  nil.mutable_nil();
  keyboard.add_behavior(4, "  Transparent ", {param_set({nil}, {nil})});
  ::zmk::keymap::Keymap keymap;
  auto* base = keymap.add_layers();
  base->set_id(10);
  base->set_name("Base");
  add_binding(*base, 1, 0x070004);  // A
  add_binding(*base, 1, 0x0700E9);  // no name in the table
  add_binding(*base, 1, 0x0C00CD);  // play/pause
  add_binding(*base, 3, 1);
  add_binding(*base, 12, 5);
  add_binding(*base, 4, 0);
  auto* fn = keymap.add_layers();
  fn->set_id(11);
  fn->set_name("Fn");
  add_binding(*fn, 1, 0x07002A);
  keyboard.set_keymap(keymap);
}

}  // namespace murmex_keyboard::testing
