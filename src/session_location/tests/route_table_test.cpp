// The session route table: keys and variants, the field-by-field merge (a new live
// tmux server followed, a dead one ignored), aliases and lookups under every spelling,
// routes that end with their session and the table's bound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app_lib/session_location/route_table.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::session_location {
namespace {

// The table is process-wide: every test uses session names of its own.

TEST(SessionRouteKeys, KeysPrefixesAndVariants) {
  EXPECT_EQ(route_key("Claude Code", "  abc  "), "claude-code:abc");
  EXPECT_EQ(route_key("OpenCode", "x"), "OpenCode:x");

  struct Strip {
    std::string provider;
    std::string session;
    std::optional<std::string> bare;
  };
  const Strip strips[] = {
      {"codex", "codex:", std::nullopt},        {"codex", "claude:abc", std::nullopt},
      {"claude", "claude-code:abc", "abc"},     {"claude", "claude:claude:abc", "claude:abc"},
      {"codex", "abc", "abc"},                  {"codex", " codex:abc ", "abc"},
      {"claude", "codex:abc", std::nullopt},    {"opencode", "abc", std::nullopt},
      {"claude", "   ", std::nullopt},          {"codex", "Codex:abc", "Codex:abc"},
  };
  for (const auto& c : strips) {
    SCOPED_TRACE(c.provider + "|" + c.session);
    EXPECT_EQ(strip_session_provider_prefix(c.provider, c.session), c.bare);
  }

  using V = std::vector<std::string>;
  EXPECT_EQ(route_key_variants("codex", "abc"), (V{"codex:abc", "codex:codex:abc"}));
  EXPECT_EQ(route_key_variants("claude", "  claude:abc "),
            (V{"claude-code:claude:abc", "claude-code:abc", "claude-code:claude-code:abc"}));
  EXPECT_EQ(route_key_variants("opencode", "abc"), V{});
  EXPECT_EQ(route_key_variants("codex", "claude:abc"), V{});
  EXPECT_EQ(route_key_variants("codex", " "), V{});
}

// A pid that named a process a moment ago and names none now.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(SessionRouteProjectName, LastComponentWhenUsable) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/work/app", "app"},
      {"/work/app/", "app"},
      {"/work/ my app ", " my app "},
      {"/", std::nullopt},
      {"/work/..", std::nullopt},
      {"/work/ \u00a0", std::nullopt},
      {"/work/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/work/proj-\xff", std::nullopt},
      {"/work/\xc3/", std::nullopt},
  };
  for (const auto& [dir, name] : cases) EXPECT_EQ(project_name_of(dir), name) << dir;
}

TEST(SessionRouteMerge, FieldByFieldWithFlagsKeptAndTheFirstIdentityKept) {
  kivo_tovik_protocol::TerminalContext first;
  first.tty = "/dev/pts/1";
  first.current_directory = "/work/a";
  first.terminal_program = "tmux";
  first.terminal_program_version = "3.3a";
  first.is_tmux = true;
  first.tmux_pane = "%1";
  first.tmux_session_id = "$1";
  first.integrations = {{"tmux", {}, std::nullopt}};
  merge_session_route("claude-code:merge-1", first);

  kivo_tovik_protocol::TerminalContext only_tty;
  only_tty.tty = "/dev/pts/9";
  merge_session_route("claude-code:merge-1", only_tty);
  kivo_tovik_protocol::TerminalContext later;
  later.terminal_program_version = "3.4";
  later.tmux_session_id = "$7";
  later.tmux_pane = "%4";
  later.is_tmux = false;
  later.is_cmux = true;
  later.integrations = {{"cmux", {}, std::nullopt}};
  merge_session_route("claude-code:merge-1", later);
  merge_session_route("claude-code:merge-1", std::nullopt);  // nothing changes

  auto route = find_session_route("claude", "merge-1");
  ASSERT_TRUE(route && route->terminal_context);
  const auto& c = *route->terminal_context;
  EXPECT_EQ(c.tty, "/dev/pts/9");
  EXPECT_EQ(c.current_directory, "/work/a");
  EXPECT_EQ(c.tmux_pane, "%4");
  EXPECT_EQ(c.terminal_program_version, "3.3a");
  EXPECT_EQ(c.tmux_session_id, "$1");
  EXPECT_TRUE(c.is_tmux);
  EXPECT_TRUE(c.is_cmux);
  ASSERT_EQ(c.integrations.size(), 1u);
  EXPECT_EQ(c.integrations[0].id, "cmux");

  // A route created without a context has an absent one.
  merge_session_route("codex:merge-2", std::nullopt);
  auto bare = find_session_route("codex", "codex:merge-2");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->terminal_context);
}

TEST(SessionRouteMerge, ANewLiveTmuxServerIsFollowedADeadOneIsNot) {
  const std::uint32_t gone = dead_pid();
  const auto alive = static_cast<std::uint32_t>(::getpid());
  ASSERT_FALSE(process_exists(gone));
  ASSERT_TRUE(process_exists(alive));
  ASSERT_TRUE(process_exists(1));  // another user's process counts

  kivo_tovik_protocol::TerminalContext old_server;
  old_server.is_tmux = true;
  old_server.tmux_server_pid = gone;
  merge_session_route("codex:tmux-1", old_server);
  kivo_tovik_protocol::TerminalContext new_server;
  new_server.tmux_server_pid = alive;
  merge_session_route("codex:tmux-1", new_server);
  EXPECT_EQ(find_session_route("codex", "tmux-1")->terminal_context->tmux_server_pid, alive);

  // A later snapshot naming a server that no longer runs keeps the live one.
  kivo_tovik_protocol::TerminalContext stale;
  stale.tmux_server_pid = gone;
  merge_session_route("codex:tmux-1", stale);
  EXPECT_EQ(find_session_route("codex", "tmux-1")->terminal_context->tmux_server_pid, alive);
  kivo_tovik_protocol::TerminalContext none;
  none.tty = "/dev/pts/2";
  merge_session_route("codex:tmux-1", none);
  EXPECT_EQ(find_session_route("codex", "tmux-1")->terminal_context->tmux_server_pid, alive);
}

TEST(SessionRouteAlias, CopiesUnderTheAdoptedIdAndFindsEverySpelling) {
  // Names of this run's own, so a repeated run starts from no route.
  static int run = 0;
  const std::string n = std::to_string(++run);
  kivo_tovik_protocol::TerminalContext context;
  context.tty = "/dev/pts/5";
  merge_session_route("claude-code:hook-alias-" + n, context);
  const std::size_t before = session_route_count();
  alias_hook_session_route("claude-code", "hook-alias-" + n, "claude:sess-alias-" + n);
  EXPECT_EQ(session_route_count(), before + 1);
  for (const std::string spelling : {"sess-alias-", "claude:sess-alias-", "claude-code:sess-alias-"}) {
    SCOPED_TRACE(spelling);
    auto route = find_session_route("claude", spelling + n);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->terminal_context->tty, "/dev/pts/5");
  }
  // No source route, blank or equal texts: the table is unchanged.
  alias_hook_session_route("claude-code", "no-such-hook-" + n, "other-alias-" + n);
  alias_hook_session_route("claude-code", "hook-alias-" + n, "hook-alias-" + n);
  alias_hook_session_route("claude-code", " ", "x-alias-" + n);
  EXPECT_EQ(session_route_count(), before + 1);

  base::log::testing::CaptureSink sink;
  EXPECT_FALSE(find_session_route("codex", "sess-alias-" + n));
  EXPECT_FALSE(find_session_route("opencode", "sess-alias-" + n));
  EXPECT_TRUE(sink.contains("[SessionLocation] route missing provider=codex session_id=sess-alias-" + n +
                            " variants=[\"codex:sess-alias-" + n + "\", \"codex:codex:sess-alias-" + n +
                            "\"] route_count="));
  EXPECT_TRUE(sink.contains("[SessionLocation] route missing provider=opencode session_id=sess-alias-" + n +
                            " variants=[]"));
}

TEST(SessionRouteLifetime, ARouteGoesWithItsSessionUnderEverySpelling) {
  static int run = 0;
  const std::string n = std::to_string(++run);
  kivo_tovik_protocol::TerminalContext context;
  context.tty = "/dev/pts/7";
  merge_session_route("claude-code:claude:end-" + n, context);
  alias_hook_session_route("claude-code", "claude:end-" + n, "end-" + n);
  merge_session_route("claude-code:claude:stays-" + n, context);
  const std::size_t before = session_route_count();
  EXPECT_EQ(forget_session_route("claude", "claude:end-" + n), 2u);
  EXPECT_EQ(session_route_count(), before - 2);
  EXPECT_FALSE(find_session_route("claude", "end-" + n));
  EXPECT_TRUE(find_session_route("claude", "stays-" + n));
  EXPECT_EQ(forget_session_route("claude", "claude:end-" + n), 0u);
  EXPECT_EQ(forget_session_route("opencode", "claude:stays-" + n), 0u);
}

TEST(SessionRouteLifetime, TheTableKeepsItsBoundTheLeastRecentlyBoundLeavingFirst) {
  static int run = 0;
  const std::string n = std::to_string(++run) + "-";
  kivo_tovik_protocol::TerminalContext context;
  context.tty = "/dev/pts/8";
  merge_session_route("codex:codex:first-" + n, context);
  merge_session_route("codex:codex:second-" + n, context);
  for (std::size_t i = 0; i < kMaxSessionRoutes; ++i) {
    merge_session_route("codex:codex:many-" + n + std::to_string(i), std::nullopt);
    // The first session keeps sending events, the second fell silent.
    if (i % 100 == 0) merge_session_route("codex:codex:first-" + n, std::nullopt);
  }
  EXPECT_LE(session_route_count(), kMaxSessionRoutes);
  auto first = find_session_route("codex", "first-" + n);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->terminal_context->tty, "/dev/pts/8");  // touched, not replaced
  EXPECT_FALSE(find_session_route("codex", "second-" + n));
  EXPECT_TRUE(find_session_route("codex", "many-" + n + std::to_string(kMaxSessionRoutes - 1)));
}

}  // namespace
}  // namespace app_lib::session_location
