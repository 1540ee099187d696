// The recognition context: hint order and texts, the normalise-and-cut rule, the locale
// rule, the profile hint and the hotwords from a real drevan.db (the vocabulary runtime
// hydrating from it) and the focused-app hints from the platform's fake frontmost
// application.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/recognition_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/app_settings.h"
#include "app_lib/db.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/windows.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_context {
namespace {

using Hints = std::vector<AsrContextTextHint>;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

AppHandle make_app(base::rt::Runtime& runtime, std::optional<base::Paths> paths = std::nullopt) {
  return AppHandle(AppParts{.paths = paths,
                            .paths_error = paths ? "" : "no home in this test",
                            .windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
                            .runtime = &runtime,
                            .main_thread = nullptr});
}

// The application's drevan.db in a temporary home, read by the memory profile store.
class RecognitionContextTest : public ::testing::Test {
 protected:
  RecognitionContextTest() : app_(make_app(runtime_, home_.paths())) {
    (void)app_.manage(std::make_shared<db::AppSqlitePoolState>());
  }

  // Runs statements on drevan.db once the memory profile store has made its tables.
  void memory_sql(std::string_view script) {
    auto store = memory_profile::store::MemoryProfileStore::from_app(app_);
    ASSERT_TRUE(store) << store.error();
    auto lease = store->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->execute(script);
    ASSERT_TRUE(done) << done.error();
  }
  // One item of `kind` with `subject` and `value`, updated at `updated_at`.
  void add_item(std::string_view kind, std::string_view subject, std::string_view value,
                std::string_view updated_at = "2026-01-01") {
    static int next = 0;
    const std::string id = "i" + std::to_string(++next);
    auto store = memory_profile::store::MemoryProfileStore::from_app(app_);
    ASSERT_TRUE(store) << store.error();
    auto lease = store->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->run(
        "INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, source_kind, source_id, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 'migration', 's', 't', ?)",
        id, kind, subject, id, value, updated_at);
    ASSERT_TRUE(done) << done.error();
  }

  // The usual product neighbours: a locale, the vocabulary runtime and its live list, the
  // fake frontmost application.
  void manage_all(std::string locale = "en-US") {
    auto state = std::make_shared<app_settings::Locale>();
    state->value = std::move(locale);
    (void)app_.manage(state);
    (void)app_.manage(vocabulary_);
    (void)app_.manage(live_);
    (void)app_.manage(std::make_shared<FrontmostAppState>(FrontmostAppState{focus_}));
  }
  // One enabled vocabulary row of drevan.db (the store's tables made first).
  void add_term(std::string_view id, std::string_view phrase, int sort_order) {
    auto store = voice_personalization::VoicePersonalizationStore::open(app_);
    ASSERT_TRUE(store) << store.error();
    auto lease = (*store)->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error();
    auto done = (*lease)->run("INSERT INTO voice_vocabulary_terms (id, phrase, sort_order) VALUES (?, ?, ?)", id,
                              phrase, sort_order);
    ASSERT_TRUE(done) << done.error();
  }

  AsrContext build(std::string source_window = "floater", std::string mode = "dictation") {
    return runtime_.block_on(current_asr_context(app_, std::move(source_window), std::move(mode)));
  }
  std::optional<std::string> profile_hint() { return runtime_.block_on(current_profile_hint(app_)); }

  static std::vector<std::string> kinds(const AsrContext& context) {
    std::vector<std::string> out;
    for (const auto& hint : context.text_hints) out.push_back(hint.kind);
    return out;
  }
  static std::optional<std::string> hint(const AsrContext& context, std::string_view kind) {
    for (const auto& h : context.text_hints) {
      if (h.kind == kind) return h.text;
    }
    return std::nullopt;
  }

  base::rt::Runtime runtime_{base::rt::RuntimeOptions{}};
  app_lib::testing::TempHome home_;
  AppHandle app_;
  std::shared_ptr<voice_personalization::VoicePersonalizationRuntime> vocabulary_ =
      std::make_shared<voice_personalization::VoicePersonalizationRuntime>();
  std::shared_ptr<voice_personalization::VoiceDictionaryConfigState> live_ =
      std::make_shared<voice_personalization::VoiceDictionaryConfigState>();
  std::shared_ptr<platform::fake::FakeDesktopFocus> focus_ = std::make_shared<platform::fake::FakeDesktopFocus>();
};

TEST(RecognitionContextText, NormalizeAndTruncate) {
  struct Case {
    std::string in;
    std::string normalized;
  };
  const std::vector<Case> normalize = {
      {"  one \t two\n\nthree  ", "one two three"},
      {" \n \r\n\t ", ""},
      {"a\u3000b\u00a0c\u2028d", "a b c d"},  // Unicode white space, not only ASCII
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
  };
  for (const auto& c : normalize) EXPECT_EQ(normalize_text(c.in), c.normalized) << c.in;

  struct Cut {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string han = "\xe4\xb8\xad";  // one scalar, three bytes
  const std::vector<Cut> cuts = {
      {repeat("a", 700), 700, repeat("a", 700)},
      {repeat("a", 701), 700, repeat("a", 697) + "..."},
      {repeat(han, 701), 700, repeat(han, 697) + "..."},  // scalars, not bytes
      {repeat(han, 700), 700, repeat(han, 700)},
      {"abcd", 2, "..."},
      {"abcd", 3, "..."},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cuts) EXPECT_EQ(truncate_chars(c.in, c.max), c.out) << c.in.size() << " / " << c.max;
}

TEST(RecognitionContextText, PushHintNormalisesAndCuts) {
  Hints hints;
  push_hint(hints, "surface", " \n\t  \r\n");
  EXPECT_TRUE(hints.empty());

  push_hint(hints, " recognition\ntarget ", "first line\n  second\tline ");
  push_hint(hints, "long", repeat("word ", 200));  // 999 characters after normalising
  ASSERT_EQ(hints.size(), 2U);
  EXPECT_EQ(hints[0], (AsrContextTextHint{"recognition target", "first line second line"}));
  EXPECT_EQ(base::text::scalar_count(hints[1].text), 700U);
  EXPECT_TRUE(hints[1].text.ends_with("wo..."));
}

TEST(RecognitionContextText, FocusedAppHintAndPlatformStrings) {
  EXPECT_EQ(focused_app_hint({"Notes", std::string("com.apple.Notes"), 42}),
            "focused_app name=Notes; bundle_id=com.apple.Notes; pid=42");
  EXPECT_EQ(focused_app_hint({"Notes", std::nullopt, 42}), "focused_app name=Notes; pid=42");
  EXPECT_EQ(focused_app_hint({"", std::string(""), std::nullopt}), "focused_app name=");
  EXPECT_EQ(focused_app_hint({"", std::string("com.x"), std::nullopt}), "focused_app name=; bundle_id=com.x");

  EXPECT_EQ(ns_string_to_string(std::nullopt), std::nullopt);
  EXPECT_EQ(ns_string_to_string(std::string("  \n")), std::string());
  EXPECT_EQ(ns_string_to_string(std::string(" Safari ")), std::string("Safari"));
  EXPECT_EQ(ns_string_to_string(std::string("a\xff")), std::string("a\xef\xbf\xbd"));
}

TEST_F(RecognitionContextTest, AllSourcesGiveTheHintsInOrder) {
  manage_all("zh-CN");
  add_term("t1", "Tovik", 1);
  add_term("t0", "  Murmex ", 0);
  add_item("terminology", "PR", "Says \"PR\"\nnot pull request");
  focus_->set_frontmost(platform::FocusedApp{"macOS", "com.apple.Notes", std::nullopt, " Notes ", 321});

  const AsrContext context = build("floater", "polish");

  // Hydrated from drevan.db before the hotwords are taken: in rank order, normalised.
  ASSERT_TRUE(context.hotwords.has_value());
  std::vector<std::string> words;
  for (const auto& h : context.hotwords->items) words.push_back(h.word);
  EXPECT_EQ(words, (std::vector<std::string>{"Murmex", "Tovik"}));
  EXPECT_EQ(live_->snapshot()->size(), 2U);
  EXPECT_EQ(context.text_hints,
            (Hints{{"surface", "source_window=floater; mode=polish"},
                   {"language_hint", std::string(kChinesePrimaryHint)},
                   {"personalization_profile", "terminology | PR = Says \"PR\" not pull request"},
                   {"recognition_target", "focused_app name=Notes; bundle_id=com.apple.Notes; pid=321"},
                   {"active_app", "focused_app name=Notes; bundle_id=com.apple.Notes; pid=321"}}));
}

TEST_F(RecognitionContextTest, LocaleRule) {
  struct Case {
    std::string locale;
    std::string_view sentence;
  };
  const std::vector<Case> cases = {{"zh-CN", kChinesePrimaryHint}, {"zh", kChinesePrimaryHint},
                                   {"en-US", kEnglishPrimaryHint}, {"ZH", kEnglishPrimaryHint},
                                   {"z", kEnglishPrimaryHint},     {"", kEnglishPrimaryHint}};
  manage_all();
  auto locale = app_.state_ptr<app_settings::Locale>();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(locale->mu);
      locale->value = c.locale;
    }
    EXPECT_EQ(hint(build(), "language_hint"), std::string(c.sentence)) << c.locale;
  }
}

TEST_F(RecognitionContextTest, FocusedAppHintsOnlyForTheFloater) {
  manage_all();
  struct Case {
    std::string source_window;
    platform::FocusResult<platform::FocusedApp> frontmost;
    std::optional<std::string> expected;  // the text of both focused-app hints
  };
  const platform::FocusedApp named{"macOS", std::nullopt, std::nullopt, "Terminal", 7};
  const platform::FocusedApp blank{"macOS", std::string(" "), std::nullopt, "", 7};
  const platform::FocusedApp bundle_only{"macOS", std::string("com.x.y"), std::nullopt, "", std::nullopt};
  const std::vector<Case> cases = {
      {"floater", named, "focused_app name=Terminal; pid=7"},
      {"main", named, std::nullopt},
      {"companion", named, std::nullopt},
      {"floater", blank, std::nullopt},
      {"floater", bundle_only, "focused_app name=; bundle_id=com.x.y"},
      {"floater", std::unexpected(platform::FocusError{false, "no frontmost app"}), std::nullopt},
  };
  for (const auto& c : cases) {
    focus_->set_frontmost(c.frontmost);
    const AsrContext context = build(c.source_window);
    if (!c.expected) {
      EXPECT_EQ(kinds(context), (std::vector<std::string>{"surface", "language_hint"})) << c.source_window;
      continue;
    }
    const std::vector<std::string> expected_kinds{"surface", "language_hint", "recognition_target", "active_app"};
    EXPECT_EQ(kinds(context), expected_kinds);
    EXPECT_EQ(hint(context, "recognition_target"), c.expected);
    EXPECT_EQ(hint(context, "active_app"), c.expected);
  }
}

TEST_F(RecognitionContextTest, ProfileHintFromTheDatabase) {
  manage_all();
  EXPECT_EQ(profile_hint(), std::nullopt) << "a fresh database has no items";

  // Only the two kinds, habits first, at most 12 items.
  add_item("personal_context", "Home", "Berlin");
  add_item("boundary", "Words", "no swearing");
  for (int i = 0; i < 13; ++i) {
    const std::string n = i < 10 ? "0" + std::to_string(i) : std::to_string(i);
    add_item(i % 2 == 0 ? "terminology" : "language_input_habit", "t" + n, "v", "2026-01-" + n);
  }
  EXPECT_EQ(profile_hint(), std::string("language_input_habit | t11 = v\nlanguage_input_habit | t09 = v\n"
                                        "language_input_habit | t07 = v\nlanguage_input_habit | t05 = v\n"
                                        "language_input_habit | t03 = v\nlanguage_input_habit | t01 = v\n"
                                        "terminology | t12 = v\nterminology | t10 = v\nterminology | t08 = v\n"
                                        "terminology | t06 = v\nterminology | t04 = v\nterminology | t02 = v"));

  // The polish switch plays no part here; the profile switch does.
  memory_sql("UPDATE memory_profile_settings SET polish_enabled = 0");
  EXPECT_TRUE(profile_hint().has_value());
  memory_sql("UPDATE memory_profile_settings SET enabled = 0");
  EXPECT_EQ(profile_hint(), std::nullopt);
  EXPECT_EQ(hint(build(), "personalization_profile"), std::nullopt);

  // 1200 characters at most: a first line over the budget leaves no hint.
  memory_sql("UPDATE memory_profile_settings SET enabled = 1; DELETE FROM memory_profile_items");
  add_item("terminology", "s", std::string(1183, 'x'));
  EXPECT_EQ(profile_hint(), std::nullopt);
}

TEST_F(RecognitionContextTest, FailingSourcesOnlyDropTheirHints) {
  manage_all();
  // A view where the vocabulary table belongs: the store's index cannot be made, so the
  // hydration fails and the session goes on with the live list as it stands.
  memory_sql("CREATE VIEW voice_vocabulary_terms AS SELECT 1 AS id");
  voice_personalization::VoiceDictionaryEntry kept;
  kept.id = "k";
  kept.phrase = "Murmex";
  live_->replace({kept});
  base::log::testing::CaptureSink logs;

  add_item("Terminology", "s", "v");
  AsrContext context = build("main", "dictation");
  ASSERT_TRUE(context.hotwords.has_value());
  ASSERT_EQ(context.hotwords->items.size(), 1U);
  EXPECT_EQ(context.hotwords->items[0].word, "Murmex");
  EXPECT_EQ(kinds(context), (std::vector<std::string>{"surface", "language_hint"}));
  EXPECT_TRUE(logs.contains("[VoiceContext] Voice data hydration failed before ASR context: ensure vocabulary index: "));
  EXPECT_TRUE(logs.contains("[VoiceContext] Personalization profile unavailable: unknown memory profile kind: Terminology"));
  EXPECT_TRUE(logs.contains("[VoiceContext] Built ASR context source_window=main mode=dictation hotwords=1 hints=2"));
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("[VoiceContext] Personal") || line.message.starts_with("[VoiceContext] Voice data")) {
      EXPECT_EQ(line.level, base::log::Level::warn) << line.message;
    }
  }
}

TEST(RecognitionContextBare, ApplicationWithoutStateGivesTheSurfaceHintOnly) {
  // No locale, no voice data, no database slot, no hydration runtime, this machine's focus layer.
  base::rt::Runtime runtime{base::rt::RuntimeOptions{}};
  const AppHandle app = make_app(runtime);
  base::log::testing::CaptureSink logs;
  const AsrContext context = runtime.block_on(current_asr_context(app, "floater", "dictation"));
  EXPECT_EQ(context.hotwords, std::nullopt);
  EXPECT_EQ(context.text_hints, (Hints{{"surface", "source_window=floater; mode=dictation"}}));
  EXPECT_EQ(current_locale(app), std::nullopt);
  EXPECT_TRUE(logs.contains("[VoiceContext] Personalization store unavailable: app sqlite pool state is not managed"));
  EXPECT_FALSE(logs.contains("hydration"));
}

TEST(ManagedVoiceShortcutSource, UnmanagedWithoutKeyboardManagement) {
  base::rt::Runtime runtime{base::rt::RuntimeOptions{}};
  const AppHandle app = make_app(runtime);
  for (const std::string id : {"keyboard-profile-classic-key-2", "murmex-input-system-key-f5", "voice-input"}) {
    EXPECT_EQ(voice_input::managed_source_log_name(voice_input::managed_voice_shortcut_source(app, id)), "unmanaged")
        << id;
  }
}

}  // namespace
}  // namespace app_lib::voice_context
