// The desktop input families: this machine's answers and the fakes' contracts that the
// delivery code relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fake/desktop_input.h"

namespace {

// A PATH holding only scripted xdg-mime and xdg-open (plus the shell's tools): xdg-mime
// answers `handler` for every scheme, xdg-open records its arguments, then sleeps
// `sleep` seconds and exits `code`.
class ScriptedOpener {
 public:
  ScriptedOpener(const std::string& handler, int code, int sleep = 0) {
    char templ[] = "/tmp/murmex-url-opener-XXXXXX";
    dir_ = ::mkdtemp(templ);
    write("xdg-mime", "#!/bin/sh\nprintf '%s' '" + handler + "'\n");
    write("xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                          (dir_ / "args").string() + "'\nsleep " + std::to_string(sleep) + "\nexit " +
                          std::to_string(code) + "\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~ScriptedOpener() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // What xdg-open was given ("<argc>\n<arg>\n..."), empty when it never ran.
  std::string args() const {
    std::ifstream in(dir_ / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    ::chmod((dir_ / name).c_str(), 0755);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST(XdgUrlOpener, AnswersWhatTheDesktopDid) {
  struct Case {
    const char* name;
    const char* handler;  // xdg-mime's answer
    int exit_code;
    const char* url;
    bool opened;
    bool ran;             // xdg-open was started
    const char* error;    // part of the failure text
  } cases[] = {
      {"no handler fails at once", "", 0, "codex://threads/abc?prompt=secret", false, false,
       "no application handles codex: links"},
      {"a handler opens", "codex.desktop\n", 0, "codex://threads/abc", true, true, ""},
      {"the opener's failure is a failure", "codex.desktop\n", 4, "claude://x?q=secret", false, true,
       "xdg-open failed (exit code 4)"},
      {"https has the browser fallback", "", 0, "https://x/?q=$(touch p);`id`", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOpener scripted(c.handler, c.exit_code);
    const auto opened = platform::system_url_opener()->open_url(c.url);
    EXPECT_EQ(opened.has_value(), c.opened);
    if (!opened) {
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
      EXPECT_EQ(opened.error().find("secret"), std::string::npos) << opened.error();
    }
    EXPECT_EQ(scripted.args(), c.ran ? "1\n" + std::string(c.url) + "\n" : "");
  }
}

// xdg-open's generic path waits on the browser it starts: past the bound the open counts
// as done and the child is left running.
TEST(XdgUrlOpener, AnOpenerStillRunningPastTheBoundCountsAsOpened) {
  ScriptedOpener scripted("codex.desktop\n", 1, 30);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::system_url_opener()->open_url("codex://threads/abc"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, platform::kUrlOpenBound);
  EXPECT_LT(took, platform::kUrlOpenBound * 3);
  EXPECT_EQ(scripted.args(), "1\ncodex://threads/abc\n");
}

TEST(DesktopInputLinux, FocusClipboardAndKeysAnswerUnsupported) {
  auto focus = platform::system_desktop_focus();
  for (auto error : {focus->current_app().error(), focus->current_app_excluding_current_process().error(),
                     focus->current_text_input_focus().error(), focus->activate_app({}).error()}) {
    EXPECT_TRUE(error.unsupported);
    EXPECT_EQ(error.message, "Desktop app focus is unsupported on Linux");
  }
  EXPECT_EQ(platform::system_clipboard()->read().error(), "Clipboard is unsupported on Linux");
  const platform::KeyEvent v{9, true, 0x100008};
  EXPECT_EQ(platform::system_key_event_poster()->post_each({&v, 1}), 0u);
}

TEST(DesktopInput, IdentityLabelAndClipboardText) {
  EXPECT_EQ((platform::DesktopAppIdentity{{" com.a "}, {}, {}, {}, " "}).label(), "com.a");
  EXPECT_EQ((platform::DesktopAppIdentity{{}, {}, {"x.exe"}, {}, " Name "}).label(), "Name");
  EXPECT_EQ(platform::DesktopAppIdentity{}.label(), "Target app");
  platform::ClipboardContent image{{{"image/png", "\x89PNG"}}};
  EXPECT_EQ(image.text(), std::nullopt);
  EXPECT_EQ(platform::ClipboardContent::of_text("hi").text(), "hi");
}

TEST(DesktopInputFake, KeyPosterRefusalsFollowTheirCallKind) {
  platform::fake::FakeKeyEventPoster keys;
  const std::vector<platform::KeyEvent> events{{55, true, 0x100008}, {9, true, 0x100008}, {9, false, 0x100008}};
  keys.fail_next_call_at(1);
  EXPECT_EQ(keys.post_each(events), 1u);
  EXPECT_EQ(keys.posted().size(), 1u);  // the one before the failing event went out
  keys.fail_next_call_at(1);
  EXPECT_EQ(keys.post_all_or_none(events), 1u);
  EXPECT_EQ(keys.posted().size(), 1u);  // nothing more
  EXPECT_EQ(keys.post_all_or_none(events), std::nullopt);
  EXPECT_EQ(keys.posted().size(), 4u);
}

}  // namespace
