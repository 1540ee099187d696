// Session identities and the observed sessions: normalisation, updates under one
// identity, no change for foreign identities, pruning of ended sessions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "app_lib/agent_session_conversation/observed.h"

namespace app_lib::agent_session_conversation::observed {
namespace {

using identity::canonical_session_key;

TEST(AgentSessionIdentity, NormalisesProviderAndPrefixes) {
  struct Case {
    std::string provider;
    std::string session;
    std::optional<AgentSessionIdentity> expected;
  };
  const Case cases[] = {
      {"codex", "  codex:abc  ", AgentSessionIdentity{"codex", "abc"}},
      {"codex", "codex:", std::nullopt},
      {"codex", "codex:   ", std::nullopt},
      {"codex", "claude-code:x", std::nullopt},
      {"codex", "claude:x", std::nullopt},
      {" Claude_Code ", "claude:s1", AgentSessionIdentity{"claude-code", "s1"}},
      {"CLAUDE", "claude-code:claude:s1", AgentSessionIdentity{"claude-code", "claude:s1"}},
      {"claude-code", "codex:s1", std::nullopt},
      {"claude", "  ", std::nullopt},
      {"unknown", "abc", std::nullopt},
      {"", "abc", std::nullopt},
      {"opencode", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "|" + c.session);
    EXPECT_EQ(AgentSessionIdentity::make(c.provider, c.session), c.expected);
  }
  EXPECT_EQ(canonical_session_key("claude", "claude:s1"), std::string("claude-code\0s1", 14));
  EXPECT_EQ(canonical_session_key("hermes", "s1"), std::nullopt);
}

TEST(ObservedAgentSessions, OneEntryPerIdentityUpdatedFieldByField) {
  ObservedAgentSessions observed;
  TerminalContext tty;
  tty.tty = "/dev/pts/3";
  EXPECT_TRUE(observed.observe("codex", "codex:abc", std::nullopt, tty, 10));
  const AgentSessionIdentity key{"codex", "abc"};
  EXPECT_EQ(observed.sessions().at(key).phase, SessionPhase::kIdle);  // idle until a phase comes
  EXPECT_TRUE(observed.observe("codex", "abc", SessionPhase::kThinking, std::nullopt, 11));
  EXPECT_TRUE(observed.observe("Codex", " abc ", std::nullopt, std::nullopt, 12));  // no field changes: still a change
  ASSERT_EQ(observed.sessions().size(), 1u);
  const auto& entry = observed.sessions().at(key);
  EXPECT_EQ(entry.session_id, " abc ");
  EXPECT_EQ(entry.first_sequence, 1u);
  EXPECT_EQ(entry.last_sequence, 3u);
  EXPECT_EQ(entry.observed_at, 12);
  EXPECT_EQ(entry.phase, SessionPhase::kThinking);  // kept when absent
  EXPECT_EQ(entry.terminal, tty);                   // kept when absent

  // Foreign identities change nothing, not even the sequence.
  EXPECT_FALSE(observed.observe("unknown", "abc", SessionPhase::kEnded, tty, 13));
  EXPECT_FALSE(observed.observe("", "abc", std::nullopt, std::nullopt, 13));
  EXPECT_FALSE(observed.observe("codex", "claude:abc", std::nullopt, std::nullopt, 13));
  EXPECT_EQ(observed.sequence(), 3u);

  EXPECT_FALSE(observed.remove("claude", "abc"));
  EXPECT_FALSE(observed.remove("unknown", "abc"));
  EXPECT_TRUE(observed.remove("codex", "codex:abc"));
  EXPECT_FALSE(observed.remove("codex", "abc"));
  EXPECT_EQ(observed.sequence(), 3u);
}

TEST(ObservedAgentSessions, KeepsTheHundredMostRecentlyObservedEndedSessions) {
  ObservedAgentSessions observed;
  EXPECT_TRUE(observed.observe("claude", "working", SessionPhase::kProcessing, std::nullopt, 1));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(observed.observe("codex", "e" + std::to_string(i), SessionPhase::kEnded, std::nullopt, 1));
  }
  // Observing e0 again makes e1 the least recently observed ended session.
  EXPECT_TRUE(observed.observe("codex", "e0", std::nullopt, std::nullopt, 2));
  EXPECT_EQ(observed.sessions().size(), 101u);
  EXPECT_TRUE(observed.observe("codex", "e100", SessionPhase::kEnded, std::nullopt, 3));
  EXPECT_EQ(observed.sessions().size(), 101u);
  EXPECT_FALSE(observed.sessions().contains({"codex", "e1"}));
  EXPECT_TRUE(observed.sessions().contains({"codex", "e0"}));
  EXPECT_TRUE(observed.sessions().contains({"claude-code", "working"}));
  // An ended session observed with another phase is active again and never pruned.
  EXPECT_TRUE(observed.observe("codex", "e2", SessionPhase::kResuming, std::nullopt, 4));
  for (int i = 101; i < 140; ++i) {
    EXPECT_TRUE(observed.observe("codex", "e" + std::to_string(i), SessionPhase::kEnded, std::nullopt, 5));
  }
  EXPECT_TRUE(observed.sessions().contains({"codex", "e2"}));
  EXPECT_TRUE(observed.sessions().contains({"claude-code", "working"}));
  std::size_t ended = 0;
  for (const auto& [key, entry] : observed.sessions()) ended += entry.phase == SessionPhase::kEnded ? 1 : 0;
  EXPECT_EQ(ended, 100u);
}

// A session whose terminal is gone ends (closed without a SessionEnd); while its
// pseudo terminal exists it stays, whatever became of the processes the hook named and
// however long it was silent. One that names no terminal ends once it was not heard from
// for a day.
TEST(ObservedAgentSessions, SessionsWhoseTerminalIsGoneEnd) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  ObservedAgentSessions observed;
  TerminalContext context;
  context.tty = slave;
  context.process_id = 0x7ffffff0;  // a hook's shell, gone at once
  EXPECT_TRUE(observed.observe("claude", "s1", SessionPhase::kProcessing, context, 100));
  TerminalContext short_name;
  short_name.tty = slave.substr(5);  // "pts/N"
  EXPECT_TRUE(observed.observe("claude", "s2", SessionPhase::kThinking, short_name, 100));
  EXPECT_TRUE(observed.observe("codex", "quiet", SessionPhase::kIdle, std::nullopt, 100));
  EXPECT_FALSE(observed.end_gone_sessions(terminal_gone, 200));
  EXPECT_EQ(observed.sessions().at({"claude-code", "s1"}).phase, SessionPhase::kProcessing);
  // Left open for two days, its terminal still there: live. The one without a terminal
  // has ended.
  EXPECT_TRUE(observed.end_gone_sessions(terminal_gone, 100 + 2 * kSilentSessionEndSeconds));
  EXPECT_EQ(observed.sessions().at({"claude-code", "s1"}).phase, SessionPhase::kProcessing);
  EXPECT_EQ(observed.sessions().at({"claude-code", "s2"}).phase, SessionPhase::kThinking);
  EXPECT_EQ(observed.sessions().at({"codex", "quiet"}).phase, SessionPhase::kEnded);
  EXPECT_TRUE(observed.observe("codex", "quiet", SessionPhase::kIdle, std::nullopt, 100));

  ::close(master);  // the terminal closes: its pseudo terminal goes
  EXPECT_TRUE(observed.end_gone_sessions(terminal_gone, 200));
  EXPECT_EQ(observed.sessions().at({"claude-code", "s1"}).phase, SessionPhase::kEnded);
  EXPECT_EQ(observed.sessions().at({"claude-code", "s2"}).phase, SessionPhase::kEnded);
  EXPECT_EQ(observed.sessions().at({"codex", "quiet"}).phase, SessionPhase::kIdle);
  EXPECT_FALSE(observed.end_gone_sessions(terminal_gone, 100 + kSilentSessionEndSeconds - 1));
  EXPECT_TRUE(observed.end_gone_sessions(terminal_gone, 100 + kSilentSessionEndSeconds));
  EXPECT_EQ(observed.sessions().at({"codex", "quiet"}).phase, SessionPhase::kEnded);
  // A session heard from again is active again.
  EXPECT_TRUE(observed.observe("codex", "quiet", SessionPhase::kProcessing, std::nullopt, 100 + kSilentSessionEndSeconds));
  EXPECT_EQ(observed.sessions().at({"codex", "quiet"}).phase, SessionPhase::kProcessing);
}

}  // namespace
}  // namespace app_lib::agent_session_conversation::observed
