#include "app_lib/software_remap/engine.h"

#include <gtest/gtest.h>

namespace app_lib::software_remap::engine_test {
namespace {

constexpr std::uint16_t kF13 = 105, kF14 = 107, kC = 8, kV = 9, kK = 40, kCmd = 55, kShift = 56;

ParsedRemapRule chord(std::uint16_t source, std::vector<std::uint16_t> modifiers, std::uint16_t key) {
  return {"r" + std::to_string(source), "", RemapChord{std::move(modifiers), key}, source};
}

ParsedRemapRule macro(std::uint16_t source, std::vector<ParsedMacroStep> steps) {
  return {"m" + std::to_string(source), "", std::move(steps), source};
}

OutputKeyEvent down(std::uint16_t code) { return {code, true, false}; }
OutputKeyEvent up(std::uint16_t code) { return {code, false, false}; }
OutputKeyEvent repeat(std::uint16_t code) { return {code, true, true}; }

using Events = std::vector<OutputKeyEvent>;

struct Input {
  std::uint16_t code;
  KeyEventKind kind;
  ModifierSet held{};
};

TEST(RemapEngine, KeySequences) {
  using enum KeyEventKind;
  struct Case {
    const char* name;
    std::vector<ParsedRemapRule> rules;
    std::vector<Input> inputs;
    std::vector<std::optional<Events>> want;
  };
  const Case cases[] = {
      {"two chords share Cmd",
       {chord(kF13, {kCmd}, kC), chord(kF14, {kCmd}, kV)},
       {{kF13, Down}, {kF14, Down}, {kF13, Up}, {kF14, Up}},
       {Events{down(kCmd), down(kC)}, Events{down(kV)}, Events{up(kC)}, Events{up(kV), up(kCmd)}}},
      {"a modifier the user holds is left alone",
       {chord(kF13, {kShift}, kK)},
       {{kF13, Down, {kShift}}, {kF13, Up, {kShift}}},
       {Events{down(kK)}, Events{up(kK)}}},
      {"autorepeat and a second down repeat the target",
       {chord(kF13, {kCmd}, kC)},
       {{kF13, Down}, {kF13, Repeat}, {kF13, Down}, {kF13, Up}},
       {Events{down(kCmd), down(kC)}, Events{repeat(kC)}, Events{repeat(kC)}, Events{up(kC), up(kCmd)}}},
      {"keys down before the engine existed",
       {chord(kF13, {kCmd}, kC)},
       {{kF13, Repeat}, {kF13, Up}},
       {Events{}, Events{}}},
      {"other keys pass",
       {chord(kF13, {kCmd}, kC)},
       {{kK, Down}, {kK, Up}},
       {std::nullopt, std::nullopt}},
      {"the later rule on one key code wins",
       {chord(18, {}, kC), chord(18, {}, kV)},
       {{18, Down}, {18, Up}},
       {Events{down(kV)}, Events{up(kV)}}},
      {"a macro source posts nothing itself",
       {macro(kF13, {{{{kCmd}, kC}, 0}})},
       {{kF13, Down}, {kF13, Repeat}, {kF13, Up}},
       {Events{}, Events{}, Events{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemapEngine engine(c.rules);
    ASSERT_EQ(c.inputs.size(), c.want.size());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(engine.handle(c.inputs[i].code, c.inputs[i].kind, c.inputs[i].held), c.want[i]);
    }
    EXPECT_EQ(engine.force_release_all(), Events{});
  }
}

TEST(RemapEngine, MacroRunsQueueOncePerPress) {
  RemapEngine engine(std::vector{macro(kF13, {{{{kCmd, kShift}, kK}, 20}, {{{}, kV}, 0}})});
  EXPECT_EQ(engine.target_modifiers(kF13).size(), 2u);
  (void)engine.handle(kF13, KeyEventKind::Down, {kShift});
  (void)engine.handle(kF13, KeyEventKind::Repeat, {});
  (void)engine.handle(kF13, KeyEventKind::Up, {});
  (void)engine.handle(kF13, KeyEventKind::Down, {});
  auto first = engine.take_pending_macro();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (MacroRun{{Events{down(kCmd), down(kK), up(kK), up(kCmd)}, 20}, {Events{down(kV), up(kV)}, 0}}));
  auto second = engine.take_pending_macro();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].events.size(), 6u);  // Shift no longer held: pressed too
  EXPECT_FALSE(engine.take_pending_macro());
}

TEST(RemapEngine, ForceReleaseAllReleasesEveryHeldKeyOnce) {
  RemapEngine engine(std::vector{chord(kF13, {kCmd}, kC), chord(kF14, {kCmd, kShift}, kV)});
  (void)engine.handle(kF13, KeyEventKind::Down, {});
  (void)engine.handle(kF14, KeyEventKind::Down, {});
  EXPECT_EQ(engine.force_release_all(), (Events{up(kC), up(kV), up(kShift), up(kCmd)}));
  EXPECT_EQ(engine.force_release_all(), Events{});
  EXPECT_EQ(engine.handle(kF13, KeyEventKind::Up, {}), Events{});
}

}  // namespace
}  // namespace app_lib::software_remap::engine_test
