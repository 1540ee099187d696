// The cmux backend against fake cmux programs: a bundled one under a temporary HOME
// and an unrelated "cmux" on PATH that must never run.
#include "murmex_text_injection/cmux.h"

#include <gtest/gtest.h>

#include "murmex_text_injection/inject.h"
#include "test_support.h"

namespace mti = murmex_text_injection;
using mti::types::CmuxBackend;
using mti::types::TuiTarget;

namespace {

class CmuxFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    bundled_ = dir_ / "home/Applications/cmux.app/Contents/Resources/bin/cmux";
    mti_test::write_recorder(bundled_, log_, "CMUX_SOCKET_PATH", dir_ / "stdout");
    mti_test::write_recorder(dir_ / "bin/cmux", unrelated_, "CMUX_SOCKET_PATH");
    set_path(dir_ / "bin");
    host_.cmux_bundles = {};
  }
  void set_path(const std::string& path) {
    host_.env = base::process::Environment::inherit()
                    .set("PATH", path)
                    .set("HOME", dir_ / "home")
                    .set("CMUX_SOCKET_PATH", "/inherited.sock");
  }
  static TuiTarget target(std::optional<std::string> workspace, std::optional<std::string> surface,
                          std::optional<std::string> panel, std::optional<std::string> socket) {
    return {.id = "c", .name = "c",
            .backend = CmuxBackend{std::move(workspace), std::move(surface), std::move(panel), std::move(socket)},
            .current_directory = {}};
  }
  void TearDown() override { EXPECT_FALSE(std::filesystem::exists(unrelated_)) << "the unrelated cmux ran"; }

  mti_test::TempDir dir_;
  std::string log_ = dir_ / "bundled.log";
  std::string unrelated_ = dir_ / "unrelated.log";
  std::string bundled_;
  mti::Host host_;
};

TEST_F(CmuxFakes, TargetCommandsArgumentsAndSocket) {
  struct Case {
    const char* name;
    TuiTarget target;
    bool activate;
    bool submit;
    std::string log;
  };
  const std::vector<Case> cases{
      {"blank panel focuses the surface", target(" w1 ", " s1 ", "  ", " /tmp/c.sock "), true, false,
       "focus-panel\n--panel\ns1\n--workspace\nw1\nenv=/tmp/c.sock\n--end--\n"},
      {"blank workspace adds no pair; inherited socket kept", target("  ", "s1", "p2", std::nullopt), true, false,
       "focus-panel\n--panel\np2\nenv=/inherited.sock\n--end--\n"},
      {"send then Enter", target("w1", "s1", std::nullopt, "/tmp/c.sock"), false, true,
       "send\n--surface\ns1\n--workspace\nw1\n--\n-dictated 'text'\nenv=/tmp/c.sock\n--end--\n"
       "send-key-panel\n--panel\ns1\n--workspace\nw1\nenter\nenv=/tmp/c.sock\n--end--\n"},
      {"send without Enter", target(std::nullopt, "s1", "p1", " "), false, false,
       "send\n--surface\ns1\n--\n-dictated 'text'\nenv=/inherited.sock\n--end--\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    const auto status = c.activate ? mti::prepare_target(c.target, host_)
                                   : mti::inject_text(c.target, "-dictated 'text'", c.submit, host_);
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(mti_test::read_file(log_), c.log) << c.name;
  }
}

TEST_F(CmuxFakes, RefusalsRunNothing) {
  const TuiTarget tmux{.id = "t", .name = "t", .backend = mti::types::TmuxBackend{"%1"}, .current_directory = {}};
  EXPECT_EQ(mti::cmux::activate_cmux_target(tmux, host_).error(), "Target is not a cmux target");
  EXPECT_EQ(mti::cmux::send_text_to_cmux_target(tmux, "x", true, host_).error(), "Target is not a cmux target");
  for (const auto& surface : {std::optional<std::string>{}, std::optional<std::string>{" "}}) {
    EXPECT_EQ(mti::cmux::activate_cmux_target(target("w", surface, "p", {}), host_).error(),
              "CMUX target requires surfaceId");
    EXPECT_EQ(mti::cmux::send_text_to_cmux_target(target("w", surface, "p", {}), "x", true, host_).error(),
              "CMUX target requires surfaceId");
  }
  EXPECT_TRUE(mti::cmux::send_text_to_cmux_target(target("w", "s", "p", {}), "", true, host_));
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(CmuxFakes, OnlyACmuxBundleProgramRuns) {
  // PATH entry that links into a cmux.app bundle: taken.
  std::filesystem::create_directories(dir_ / "linked");
  std::filesystem::create_symlink(bundled_, dir_ / "linked/cmux");
  set_path(dir_ / "bin:" + (dir_ / "linked"));
  ASSERT_TRUE(mti::cmux::run_cmux_with_socket({"version"}, std::nullopt, host_));
  EXPECT_EQ(mti_test::read_file(log_), "version\nenv=/inherited.sock\n--end--\n");

  // A PATH entry inside an Applications/cmux.app bundle (any case) is left to the bundle list.
  const std::string in_path_log = dir_ / "inpath.log";
  const std::string in_path = dir_ / "x/Applications/CMUX.app/Contents/Resources/bin";
  mti_test::write_recorder(in_path + "/cmux", in_path_log, "CMUX_SOCKET_PATH");
  set_path(in_path + ":" + (dir_ / "bin"));
  std::filesystem::remove(log_);
  ASSERT_TRUE(mti::cmux::run_cmux_with_socket({"version"}, " /s ", host_));
  EXPECT_EQ(mti_test::read_file(log_), "version\nenv=/s\n--end--\n");
  EXPECT_FALSE(std::filesystem::exists(in_path_log));

  // No bundle at all: nothing runs, not even the bare name.
  std::filesystem::remove_all(dir_ / "home");
  std::filesystem::remove(log_);
  auto none = mti::cmux::discover_cmux_surfaces(host_);
  EXPECT_EQ(none.error(), "Command: cmux tree --all --json --id-format both\nError: cmux executable not found");
}

TEST_F(CmuxFakes, TreeWalkKeepsTerminalSurfacesInOrder) {
  mti_test::write_file(dir_ / "stdout", R"({"windows":[5,
    {"ref":"win:1","workspaces":[
      {"id":"ws-1","panes":[
        {"ref":"  ","id":"pane-1","surfaces":[
          {"type":"terminal","ref":" ","id":"surf-1","pid":" 42 ","title":"zsh","cwd":"/w","tty":"/dev/ttys1",
           "process_name":"zsh","zeta":1,"alpha":{"b":1,"a":"\u00fc"}},
          {"type":"browser","ref":"surf-2"},
          {"type":"terminal"},
          {"surface_type":" terminal ","surfaceRef":"surf-3","pid":1.5,"process_id":7,"name":" "," label":"x"}]},
        {"surfaces":{}},
        {"surfaces":[{"type":"terminal","ref":"surf-4","pid":-1,"processId":"+9","command":7,"cmd":"node"}]}]},
      {"panes":[{"surfaces":[{"type":"terminal","ref":"lost"}]}]}]},
    {"workspaces":[{"uuid":"ws-2","panes":[{"surfaces":[{"type":"terminal","ref":"surf-5","pid":4294967296}]}]}]}]})");
  auto surfaces = mti::cmux::discover_cmux_surfaces_with_socket(" /tmp/c.sock ", host_);
  ASSERT_TRUE(surfaces) << surfaces.error();
  EXPECT_EQ(mti_test::read_file(log_), "tree\n--all\n--json\n--id-format\nboth\nenv=/tmp/c.sock\n--end--\n");
  ASSERT_EQ(surfaces->size(), 4u);
  const auto& s1 = (*surfaces)[0];
  EXPECT_EQ(s1.window_ref, "win:1");
  EXPECT_EQ(s1.workspace_ref, "ws-1");
  EXPECT_EQ(s1.pane_ref, "pane-1");
  EXPECT_EQ(s1.surface_ref, "surf-1");
  EXPECT_EQ(s1.title, "zsh");
  EXPECT_EQ(s1.pid, 42u);
  EXPECT_EQ(s1.process_name, "zsh");
  EXPECT_EQ(s1.current_path, "/w");
  EXPECT_EQ(s1.tty, "/dev/ttys1");
  EXPECT_EQ(s1.socket_path, "/tmp/c.sock");
  EXPECT_EQ(s1.raw_json,
            "{\"alpha\":{\"a\":\"\xC3\xBC\",\"b\":1},\"cwd\":\"/w\",\"id\":\"surf-1\",\"pid\":\" 42 \",\"process_name\":"
            "\"zsh\",\"ref\":\" \",\"title\":\"zsh\",\"tty\":\"/dev/ttys1\",\"type\":\"terminal\",\"zeta\":1}");
  const auto& s3 = (*surfaces)[1];
  EXPECT_EQ(s3.surface_ref, "surf-3");
  EXPECT_EQ(s3.title, "CMUX terminal");
  EXPECT_EQ(s3.pid, 7u);
  EXPECT_EQ(s3.tty, std::nullopt);
  const auto& s4 = (*surfaces)[2];
  EXPECT_EQ(s4.pane_ref, std::nullopt);
  EXPECT_EQ(s4.pid, 9u);
  EXPECT_EQ(s4.process_name, "node");
  const auto& s5 = (*surfaces)[3];
  EXPECT_EQ(s5.window_ref, std::nullopt);
  EXPECT_EQ(s5.workspace_ref, "ws-2");
  EXPECT_EQ(s5.pid, std::nullopt);

  auto plain = mti::cmux::discover_cmux_surfaces(host_);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].socket_path, std::nullopt);
}

TEST_F(CmuxFakes, UnusableTreesAndFailures) {
  for (const char* bad : {"[]", R"({"windows":{}})", R"({"window":[]})"}) {
    mti_test::write_file(dir_ / "stdout", bad);
    EXPECT_EQ(mti::cmux::discover_cmux_surfaces(host_).error(), "cmux tree json is missing windows") << bad;
  }
  mti_test::write_file(dir_ / "stdout", "{\"windows\":");
  auto broken = mti::cmux::discover_cmux_surfaces(host_);
  EXPECT_TRUE(broken.error().starts_with("parse cmux tree json: EOF while parsing")) << broken.error();

  mti_test::write_recorder(bundled_, log_, "CMUX_SOCKET_PATH", "/nonexistent", 1, "no socket");
  EXPECT_EQ(mti::cmux::activate_cmux_target(target({}, "s 1", {}, {}), host_).error(),
            "Command: " + bundled_ + " focus-panel --panel 's 1'\nError: no socket");
  mti_test::write_recorder(bundled_, log_, "CMUX_SOCKET_PATH", "/nonexistent", 4);
  EXPECT_EQ(mti::cmux::activate_cmux_target(target({}, "s", {}, {}), host_).error(),
            "Command: " + bundled_ + " focus-panel --panel s\nError: cmux exited with status 4");

  mti_test::write_script(bundled_, "exec /bin/sleep 30\n");
  host_.run_timeout = std::chrono::milliseconds(150);
  EXPECT_EQ(mti::cmux::send_text_to_cmux_target(target({}, "s1", {}, {}), "hello", true, host_).error(),
            "Command: " + bundled_ + " send --surface s1 -- <5 chars>\nError: cmux timed out after 150 ms");
}

TEST(CmuxStringField, TakesTheFirstNonBlankString) {
  const auto object = base::json::parse(R"({"a":" ","b":3,"c":" x ","d":"y"})").value();
  EXPECT_EQ(mti::cmux::string_field(object, {"a", "b", "c", "d"}), "x");
  EXPECT_EQ(mti::cmux::string_field(object, {"a", "b", "z"}), std::nullopt);
  EXPECT_EQ(mti::cmux::shell_quote("--surface"), "--surface");
  EXPECT_EQ(mti::cmux::shell_quote("a b"), "'a b'");
}

}  // namespace
