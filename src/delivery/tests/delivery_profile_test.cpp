// Built-in and user delivery profiles, their selection for a focused app, and the
// plain and Apple Notes delivery plans.
#include "app_lib/delivery/delivery_profile.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"
#include "../../tests/app_fixture.h"

namespace app_lib::voice_delivery_profiles {
namespace {

using std::nullopt;
using std::optional;
using std::string;
using Kind = DeliveryPlanStep::Kind;
using Format = AppleNotesParagraphFormat;

FocusedAppProfileContext app_named(optional<string> name, optional<string> bundle = nullopt) {
  return FocusedAppProfileContext{std::move(bundle), std::move(name), nullopt, nullopt};
}

optional<string> picked_id(const optional<DeliveryProfileContext>& profile) {
  return profile ? optional<string>(profile->id) : nullopt;
}

DeliveryPlanStep insert(string text) { return {Kind::InsertText, std::move(text), Format::Body}; }
DeliveryPlanStep format(Format f) { return {Kind::ApplyAppleNotesParagraphFormat, {}, f}; }
const DeliveryPlanStep kEnter{Kind::PressEnter, {}, Format::Body};
const DeliveryPlanStep kDone{Kind::MarkAppleNotesChecklistItem, {}, Format::Body};

TEST(DeliveryProfiles, BuiltInCatalogHoldsTheSixProfilesInOrderWithVerbatimHints) {
  const struct {
    string id, label;
    DeliveryProfilePlanKind kind;
    string hint;
  } want[] = {
      {"codex_desktop", "Codex Desktop", DeliveryProfilePlanKind::Plain,
       "Target is Codex Desktop. Keep coding-agent commands compact. Preserve Agent slash commands like "
       "`/<command> <text>` as a single typed payload."},
      {"chat_message", "Chat Message", DeliveryProfilePlanKind::Plain,
       "Target looks like a chat app. Prefer a concise conversational message unless the user clearly dictates a "
       "longer note."},
      {"email_message", "Email", DeliveryProfilePlanKind::Plain,
       "Target looks like an email app. Use email-like structure only when the utterance implies an email; "
       "otherwise keep the dictated text natural."},
      {"apple_notes", "Apple Notes", DeliveryProfilePlanKind::AppleNotesNative,
       "Target is Apple Notes. Produce compact Markdown-style block structure; Murmex will translate supported "
       "headings, lists, and checklist items into native Notes formatting during delivery."},
      {"obsidian_markdown", "Obsidian Markdown", DeliveryProfilePlanKind::Plain,
       "Target is Obsidian. Preserve Markdown headings, lists, and checklist markers exactly so the note keeps its "
       "native Markdown structure."},
      {"notes_document", "Notes Or Document", DeliveryProfilePlanKind::Plain,
       "Target looks like a notes or document editor. Use paragraphs, bullets, or numbered steps when the spoken "
       "structure calls for it."},
  };
  const auto builtins = builtin_profile_definitions();
  ASSERT_EQ(builtins.size(), std::size(want));
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    EXPECT_EQ(builtins[i].context(), (DeliveryProfileContext{want[i].id, want[i].label, want[i].kind, nullopt,
                                                             want[i].hint}))
        << i;
  }
  EXPECT_EQ(builtins[3].match, (DeliveryProfileMatch{{"Apple Notes", "Notes", "备忘录"}, {"com.apple.Notes"}}));
  EXPECT_EQ(builtins[4].match.bundle_ids,
            (std::vector<string>{"md.obsidian", "Obsidian.exe", "obsidian", "md.obsidian.Obsidian"}));
}

TEST(DeliveryProfiles, NormalizeMatchTextLowersAsciiAndJoinsWithUnderscores) {
  EXPECT_EQ(normalize_match_text("  Microsoft-Teams Beta\t"), "microsoft_teams_beta");
  EXPECT_EQ(normalize_match_text("\u00a0ÉCRAN Notes\u3000"), "Écran_notes");  // only ASCII letters change
  EXPECT_EQ(normalize_match_text(" - "), "_");
}

TEST(DeliveryProfiles, BuiltInSelectionByBundleThenByName) {
  const struct {
    const char* name;
    optional<FocusedAppProfileContext> focused;
    optional<string> want;
  } cases[] = {
      {"no app", nullopt, nullopt},
      {"bundle id in other case, no name", app_named(nullopt, "COM.APPLE.NOTES"), "apple_notes"},
      {"bundle id padded with white space", app_named("Whatever", "  com.openai.codex "), "codex_desktop"},
      {"hyphenated name matches the spaced app name", app_named("Microsoft-Teams"), "chat_message"},
      {"profile without bundle ids still matches by name with a bundle id", app_named("Slack", "com.tinyspeck.slackmacgap"),
       "chat_message"},
      {"name pass skips profiles with bundle ids when the app has one", app_named("Notes", "com.example.notes"), nullopt},
      {"a blank bundle id counts as none", app_named("Obsidian", " "), "obsidian_markdown"},
      {"substring of the display name", app_named("Gmail - Inbox"), "email_message"},
      {"non-ASCII app name", app_named("微信 Slack"), "chat_message"},
      // Linux: Obsidian by its Wayland app ids; Apple Notes never by name (a Linux notes
      // program is no Apple Notes).
      {"Obsidian's app id", app_named("obsidian", "obsidian"), "obsidian_markdown"},
      {"Obsidian's Flatpak app id", app_named("md.obsidian.Obsidian", "md.obsidian.Obsidian"), "obsidian_markdown"},
      {"Obsidian's X11 class", app_named("obsidian"), "obsidian_markdown"},
      {"a Linux notes program", app_named("Notes"), nullopt},
      {"a Linux notes window class", app_named("Xournalpp-notes"), nullopt},
      {"Apple Notes' Chinese name", app_named("备忘录"), nullopt},
      {"bundle pass runs before the name pass", app_named("Slack", "md.obsidian"), "obsidian_markdown"},
      {"unknown app", app_named("Visual Studio Code"), nullopt},
      {"no name and no bundle id", app_named(nullopt), nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picked_id(select_delivery_profile_in(nullopt, c.focused)), c.want) << c.name;
}

class UserDeliveryProfiles : public ::testing::Test {
 protected:
  void write(std::string_view text) {
    std::ofstream(home.config_dir() / kUserProfileFileName, std::ios::binary | std::ios::trunc) << text;
  }
  optional<string> pick(const FocusedAppProfileContext& focused) {
    return picked_id(select_delivery_profile_in(home.config_dir(), focused));
  }
  [[nodiscard]] std::vector<string> warnings() const {
    std::vector<string> out;
    for (const auto& line : sink.lines()) {
      if (line.level == base::log::Level::warn) out.push_back(line.message);
    }
    return out;
  }

  void SetUp() override { std::filesystem::create_directories(home.config_dir()); }

  testing::TempHome home;
  base::log::testing::CaptureSink sink;
};

constexpr std::string_view kCodeProfile = R"(profiles:
  - id: vscode
    label: VS Code
    prompt_hint: Code editor.
    match:
      app_names: [code]
    plan:
      kind: plain
)";

TEST_F(UserDeliveryProfiles, ApplyOnlyWhereNoBuiltInMatches) {
  const struct {
    const char* name;
    optional<string> file;  // none: no file at all
    FocusedAppProfileContext focused;
    optional<string> want;
  } cases[] = {
      {"missing file", nullopt, app_named("Visual Studio Code"), nullopt},
      {"substring of the display name", string(kCodeProfile), app_named("Visual Studio Code"), "vscode"},
      {"camelCase match keys, unknown keys ignored",
       "version: 3\nprofiles:\n  - {id: term, label: T, prompt_hint: h, extra: 1,\n"
       "     match: {appNames: [Ghostty], bundleIds: [com.mitchellh.ghostty]}, plan: {kind: plain}}\n",
       app_named(nullopt, "COM.MITCHELLH.GHOSTTY"), "term"},
      {"bundle ids present on both sides skip the name pass",
       "profiles:\n  - {id: vscode, label: V, prompt_hint: h, match: {app_names: [code], bundle_ids: "
       "[com.microsoft.VSCode]}, plan: {kind: plain}}\n",
       app_named("Visual Studio Code", "com.other.editor"), nullopt},
      {"a user profile reusing a built-in id is dropped",
       "profiles:\n  - {id: apple_notes, label: N, prompt_hint: h, match: {app_names: [Special]}, plan: {kind: plain}}\n",
       app_named("Special"), nullopt},
      {"a user profile never beats a built-in one",
       "profiles:\n  - {id: my_chat, label: N, prompt_hint: h, match: {app_names: [Slack]}, plan: {kind: plain}}\n",
       app_named("Slack"), "chat_message"},
      {"a user's notes profile applies where Apple Notes cannot",
       "profiles:\n  - {id: my_notes, label: N, prompt_hint: h, match: {app_names: [Notes]}, plan: {kind: plain}}\n",
       app_named("Notes"), "my_notes"},
      {"first matching user profile in file order",
       "profiles:\n  - {id: one, label: A, prompt_hint: h, match: {app_names: [edit]}, plan: {kind: plain}}\n"
       "  - {id: two, label: B, prompt_hint: h, match: {app_names: [editor]}, plan: {kind: plain}}\n",
       app_named("Editor"), "one"},
      {"no profiles key", "other: 1\n", app_named("Visual Studio Code"), nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.config_dir() / kUserProfileFileName);
    if (c.file) write(*c.file);
    EXPECT_EQ(pick(c.focused), c.want) << c.name;
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(UserDeliveryProfiles, InvalidFileLogsOneWarningAndIsIgnoredWhole) {
  const struct {
    const char* name;
    string file;
    string cause;  // part of the warning after its fixed prefix
  } cases[] = {
      {"syntax error", "profiles: [ {id: x, label: \n", ""},
      {"missing label", "profiles:\n  - {id: x, prompt_hint: h, match: {app_names: [code]}, plan: {kind: plain}}\n",
       "profiles[0]: missing field `label`"},
      {"plan without kind", "profiles:\n  - {id: x, label: L, prompt_hint: h, plan: {smart_key_id: k}}\n",
       "missing field `kind`"},
      {"plan of the wrong shape", "profiles:\n  - {id: x, label: L, prompt_hint: h, plan: plain}\n",
       "expected struct DeliveryProfilePlanDefinition"},
      {"match of the wrong shape", "profiles:\n  - {id: x, label: L, prompt_hint: h, match: code, plan: {kind: plain}}\n",
       "profiles[0].match: invalid type: string \"code\", expected struct DeliveryProfileMatch"},
      {"definition of the wrong shape", "profiles: [code]\n", "expected struct DeliveryProfileDefinition"},
      {"root of the wrong shape", "just words\n", "expected struct DeliveryProfileCatalogFile"},
      {"unknown plan kind", "profiles:\n  - {id: x, label: L, prompt_hint: h, plan: {kind: fancy}}\n",
       "unknown variant `fancy`"},
      {"repeated key", "profiles:\n  - id: vscode\n    id: again\n    label: L\n    prompt_hint: h\n"
                       "    match: {app_names: [code]}\n    plan: {kind: plain}\n",
       "duplicate field `id`"},
      // A valid profile next to an invalid one does not survive.
      {"one bad definition", string(kCodeProfile) + "  - {id: y, label: L}\n", "missing field `prompt_hint`"},
  };
  constexpr std::string_view kPrefix = "[VoiceDeliveryProfile] Ignoring invalid user profile catalog: ";
  for (const auto& c : cases) {
    sink.clear();
    write(c.file);
    EXPECT_EQ(pick(app_named("Visual Studio Code")), nullopt) << c.name;
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_TRUE(logged[0].starts_with(kPrefix)) << logged[0];
    EXPECT_NE(logged[0].find(c.cause), string::npos) << c.name << ": " << logged[0];
    // A built-in match stands and needs no user file.
    EXPECT_EQ(pick(app_named("Slack")), "chat_message") << c.name;
  }
}

TEST_F(UserDeliveryProfiles, FileIsReadAfreshOnEverySelection) {
  const auto code = app_named("Visual Studio Code");
  EXPECT_EQ(pick(code), nullopt);
  write(kCodeProfile);
  EXPECT_EQ(pick(code), "vscode");
  write("profiles:\n  - {id: smart, label: Smart, prompt_hint: Use the key., match: {app_names: [studio]},\n"
        "     plan: {kind: system_smart_key, smart_key_id: key-7}}\n");
  EXPECT_EQ(select_delivery_profile_in(home.config_dir(), code),
            (DeliveryProfileContext{"smart", "Smart", DeliveryProfilePlanKind::SystemSmartKey, "key-7",
                                    "Use the key."}));
  std::filesystem::remove(home.config_dir() / kUserProfileFileName);
  EXPECT_EQ(pick(code), nullopt);
  EXPECT_TRUE(warnings().empty());
}

class DeliveryProfilesForApp : public testing::AppTest {};

TEST_F(DeliveryProfilesForApp, ReadsTheUserFileFromTheApplicationConfigDirectory) {
  std::filesystem::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / kUserProfileFileName) << kCodeProfile;
  const auto code = app_named("Visual Studio Code");
  EXPECT_EQ(picked_id(select_delivery_profile_for_app(&handle(), code)), "vscode");
  EXPECT_EQ(picked_id(select_delivery_profile_for_app(nullptr, code)), nullopt);
  EXPECT_EQ(picked_id(select_delivery_profile_for_app(nullptr, app_named("Obsidian"))), "obsidian_markdown");
}

TEST(AppleNotesPlan, FiveLineNoteBecomesNativeSteps) {
  const DeliveryProfileContext notes = builtin_profile_definitions()[3].context();
  const auto plan = plan_for_text(notes, "# Plan\n\n- [ ] buy milk\n- [x] call mum\nthanks");
  EXPECT_EQ(plan.profile_id, "apple_notes");
  EXPECT_EQ(plan.steps, (std::vector<DeliveryPlanStep>{format(Format::Title), insert("Plan"), kEnter,
                                                       format(Format::Checklist), insert("buy milk"), kEnter,
                                                       insert("call mum"), kDone, kEnter, format(Format::Body),
                                                       insert("thanks"), kEnter}));
}

TEST(AppleNotesPlan, PlanKindsAndUnstructuredText) {
  const DeliveryProfileContext notes{"apple_notes", "Apple Notes", DeliveryProfilePlanKind::AppleNotesNative, {}, ""};
  const DeliveryProfileContext plain{"chat", "Chat", DeliveryProfilePlanKind::Plain, {}, ""};
  const DeliveryProfileContext smart{"smart", "Smart", DeliveryProfilePlanKind::SystemSmartKey, "k", ""};
  const string two_lines = "first line\n\nsecond line";
  const string list = "- a\r\n- b\n";
  const struct {
    const char* name;
    optional<DeliveryProfileContext> profile;
    string text;
    DeliveryPlan want;
  } cases[] = {
      {"no profile", nullopt, list, {{insert(list)}, nullopt}},
      {"plain lines keep the empty line", notes, two_lines, {{insert(two_lines)}, "apple_notes"}},
      {"blank text", notes, " \n\n", {{insert(" \n\n")}, "apple_notes"}},
      {"plain kind types structure unchanged", plain, list, {{insert(list)}, "chat"}},
      {"smart key kind types unchanged", smart, list, {{insert(list)}, "smart"}},
      {"a list ends back in body format", notes, list,
       {{format(Format::BulletedList), insert("a"), kEnter, insert("b"), kEnter, format(Format::Body)}, "apple_notes"}},
      {"every format change is set once", notes, "## H\n### S\n#### S2\n1. one\n2) two\nend",
       {{format(Format::Heading), insert("H"), kEnter, format(Format::Subheading), insert("S"), kEnter, insert("S2"),
         kEnter, format(Format::NumberedList), insert("one"), kEnter, insert("two"), kEnter, format(Format::Body),
         insert("end"), kEnter},
        "apple_notes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_for_text(c.profile, c.text), c.want) << c.name;
  EXPECT_EQ(plain_text_plan("x"), (DeliveryPlan{{insert("x")}, nullopt}));
}

TEST(AppleNotesPlan, LineShapes) {
  using apple_notes::ParsedLine;
  const struct {
    string line;
    optional<ParsedLine> want;
  } cases[] = {
      {"", nullopt},
      {" \t\u3000", nullopt},
      {"  # Title  ", ParsedLine{"Title", false, true, Format::Title}},
      {"#\tTabbed", ParsedLine{"Tabbed", false, true, Format::Title}},
      {"## Head", ParsedLine{"Head", false, true, Format::Heading}},
      {"##### Deep", ParsedLine{"Deep", false, true, Format::Subheading}},
      {"#word", ParsedLine{"#word", false, false, Format::Body}},
      {"#", ParsedLine{"#", false, false, Format::Body}},
      {"- [ ]", ParsedLine{"[ ]", false, true, Format::BulletedList}},
      {"* [ ] open", ParsedLine{"open", false, true, Format::Checklist}},
      {"+ [X] closed", ParsedLine{"closed", true, true, Format::Checklist}},
      {"- [x]done", ParsedLine{"[x]done", false, true, Format::BulletedList}},
      {"- [y] other", ParsedLine{"[y] other", false, true, Format::BulletedList}},
      {"-\u00a0no-break", ParsedLine{"no-break", false, true, Format::BulletedList}},
      {"*\u3000ideographic", ParsedLine{"ideographic", false, true, Format::BulletedList}},
      {"-word", ParsedLine{"-word", false, false, Format::Body}},
      {"3) word", ParsedLine{"word", false, true, Format::NumberedList}},
      {"12. item", ParsedLine{"item", false, true, Format::NumberedList}},
      {"1.5 kg", ParsedLine{"1.5 kg", false, false, Format::Body}},
      {"1.", ParsedLine{"1.", false, false, Format::Body}},
      {". dot", ParsedLine{". dot", false, false, Format::Body}},
      {"plain words", ParsedLine{"plain words", false, false, Format::Body}},
  };
  for (const auto& c : cases) EXPECT_EQ(apple_notes::parse_line(c.line), c.want) << c.line;

  EXPECT_EQ(apple_notes::strip_required_space("  x y "), "x y");
  EXPECT_EQ(apple_notes::strip_required_space("x"), nullopt);
  EXPECT_EQ(apple_notes::strip_required_space(" \u00a0"), nullopt);
  EXPECT_EQ(apple_notes::strip_required_space(""), nullopt);
}

}  // namespace
}  // namespace app_lib::voice_delivery_profiles
