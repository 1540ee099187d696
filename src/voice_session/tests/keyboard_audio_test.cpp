// The keyboard microphone input: statistics, the PCM input's frames and errors, both
// release orders with the repair that follows, and the revalidation time-out.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <cmath>
#include <limits>

#include "base/log/testing/capture_sink.h"
#include "keyboard_fakes.h"

namespace app_lib::voice_input::test {
namespace {

using ka::Qv71640Error;
using ka::Qv71640FailureKind;
using ka::Qv71640RecoveryAction;

TEST(KeyboardPcmStatistics, NonFiniteSamplesCountAsSilenceAndLevelsFloorAtMinus120) {
  ka::KeyboardPcmDiagnostics d;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> frame{nan, inf, -inf, 0.5F, 0.0F, -0.5F};
  auto figures = d.observe(frame);
  EXPECT_EQ(d.window_nonzero_samples, 2U);
  EXPECT_FLOAT_EQ(figures.peak, 0.5F);
  EXPECT_NEAR(figures.rms, std::sqrt(0.5 / 6.0), 1e-12);
  EXPECT_TRUE(figures.signal);
  EXPECT_EQ(d.samples_total, 6U);

  EXPECT_EQ(ka::level_dbfs(0.0), -120.0);
  EXPECT_EQ(ka::level_dbfs(1e-9), -120.0);
  EXPECT_NEAR(ka::level_dbfs(0.001), -60.0, 1e-9);
  EXPECT_EQ(ka::level_dbfs(std::nan("")), -120.0);
}

TEST(KeyboardPcmStatistics, CountersSaturateAndWindowsRollEachWholeSecond) {
  ka::KeyboardPcmDiagnostics d;
  d.frames_total = std::numeric_limits<std::uint64_t>::max();
  d.samples_total = std::numeric_limits<std::uint64_t>::max() - 1;
  (void)d.observe(std::vector<float>(480, 0.01F));
  EXPECT_EQ(d.frames_total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.samples_total, std::numeric_limits<std::uint64_t>::max());

  const base::rt::Clock::TimePoint t0{};
  EXPECT_FALSE(d.roll_window(t0 + std::chrono::milliseconds(999)));
  auto loud = d.roll_window(t0 + std::chrono::seconds(1));
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->samples, 480U);
  EXPECT_EQ(d.signal_windows_total, 1U);
  EXPECT_EQ(d.window_samples, 0U);
  // A quiet window (and an empty one) is not a signal window.
  (void)d.observe(std::vector<float>(480, 0.0001F));
  ASSERT_TRUE(d.roll_window(t0 + std::chrono::seconds(2)));
  auto empty = d.roll_window(t0 + std::chrono::seconds(3));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rms, 0.0);
  EXPECT_EQ(d.signal_windows_total, 1U);
}

class KeyboardPcmInputTest : public KeyboardAppTest {
 protected:
  ka::OpenedKeyboardMicrophone open_with(std::deque<CaptureStep> steps) {
    return ka::wrap_opened_input(handle(), kIdentity, std::make_unique<FakeCapture>(journal, std::move(steps)));
  }
  base::log::testing::CaptureSink logs;
};

TEST_F(KeyboardPcmInputTest, FramesPassUnchangedAndReleasedInputAnswersNothing) {
  base::log::set_level(base::log::Level::info);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto opened = open_with({std::vector<float>{0.25F, nan, -0.25F}, std::optional<std::vector<float>>{},
                           std::vector<float>{0.1F}});
  auto first = opened.input->next_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->source, "keyboard");
  EXPECT_EQ((*first)->sample_rate, 16000U);
  EXPECT_EQ((*first)->channels, 1U);
  ASSERT_EQ((*first)->samples.size(), 3U);
  EXPECT_TRUE(std::isnan((*first)->samples[1]));
  auto idle = opened.input->next_frame();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  (void)opened.input->next_frame();
  int received = 0;
  for (const auto& line : logs.lines()) received += line.message.find("QV71640 PCM received") != std::string::npos;
  EXPECT_EQ(received, 1);

  // The session releases the microphone: the input then answers nothing, never an error.
  devices->ready = [](const auto&, auto) { return true; };
  opened.session.reset();
  ASSERT_TRUE(eventually([&] { return journal->count("destroy") == 1; }));
  ASSERT_TRUE(eventually([&] { return devices->ready_queries > 0; }));  // the repair has started
  auto after = opened.input->next_frame();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  opened.input.reset();
  EXPECT_TRUE(logs.contains("stream_received=true frames=2"));
}

TEST_F(KeyboardPcmInputTest, OnlyErrorsNamingARecoveryActionInvalidateTheSourceOnce) {
  base::log::set_level(base::log::Level::debug);
  struct Case {
    const char* name;
    Qv71640RecoveryAction action;
    const char* trigger;
  };
  for (const Case& c : {Case{"recoverable", Qv71640RecoveryAction::ReprepareSameDevice, "active_stream_error"},
                        Case{"terminal", Qv71640RecoveryAction::None, "flow_terminal_release"}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const Qv71640Error error(Qv71640FailureKind::StreamInterrupted, c.action, false, "closed");
    auto opened = open_with({std::unexpected(error), std::unexpected(error)});
    for (int i = 0; i < 2; ++i) {
      auto r = opened.input->next_frame();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "keyboard microphone input was interrupted");
    }
    int warnings = 0;
    for (const auto& line : logs.lines()) warnings += line.message.find("invalidated its prepared source") != std::string::npos;
    EXPECT_EQ(warnings, c.action == Qv71640RecoveryAction::None ? 0 : 1);

    // The repair after release names the trigger; the source becomes ready at once.
    auto queries = std::make_shared<std::atomic<int>>(0);
    devices->ready = [queries](const auto&, auto) { return (*queries)++ > 0; };
    opened.input.reset();
    opened.session.reset();
    ASSERT_TRUE(eventually([&] { return logs.contains("completed ready=true trigger=" + std::string(c.trigger)); }));
  }
}

TEST_F(KeyboardPcmInputTest, EitherDropOrderReleasesOnTheBlockingPoolAndRepairsSilentlyWhenReady) {
  base::log::set_level(base::log::Level::debug);
  devices->ready = [](const auto&, auto) { return true; };
  struct Case {
    const char* name;
    bool input_first;
    std::vector<std::string> journal;
  };
  for (const Case& c : {Case{"input first", true, {"finish", "destroy"}}, Case{"session first", false, {"destroy"}}}) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<KeyboardJournal>();
    journal = fresh;
    const int queries_before = devices->ready_queries;
    auto opened = open_with({});
    if (c.input_first) opened.input.reset();
    opened.session.reset();  // returns at once; the release runs on the blocking pool
    ASSERT_TRUE(eventually([&] { return fresh->count("destroy") == 1; }));
    opened.input.reset();
    EXPECT_EQ(fresh->entries(), c.journal);
    EXPECT_NE(fresh->destroyed_on.load(), std::this_thread::get_id());
    ASSERT_TRUE(eventually([&] { return devices->ready_queries > queries_before; }));
  }
  EXPECT_FALSE(logs.contains("Proactive QV71640 source repair"));
}

TEST_F(KeyboardAppTest, RevalidationTimesOutNamingAttemptsAndLastErrorAndFreesTheRepairLock) {
  prefer(handle(), keyboard_preference(kIdentity));
  devices->ready = [](const auto&, auto) { return false; };
  auto [result, elapsed] = drive(ka::reconnect::await_revalidated_identity(clock->now() + 2s, handle(), kIdentity, cancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "keyboard microphone reconnect timed out after 2.0s waiting for peripheral_uuid=PERIPH-A "
            "service_uuid=SERVICE-1 attempts=5; last=discovered keyboard microphone peripheral_uuid=PERIPH-A is not "
            "yet ready");
  EXPECT_EQ(devices->releases, 1);
  EXPECT_EQ(devices->resyncs, 5);
  EXPECT_TRUE(ka::subscription_state(handle()).repair_lock->try_lock().has_value());

  devices->resync_answer = base::fail("scan", "radio off");
  auto [failed, _] = drive(ka::reconnect::await_revalidated_identity(clock->now() + 0s, handle(), kIdentity, cancel));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with("attempts=1; last=shared keyboard discovery failed: scan: radio off"));
}

TEST(KeyboardIdentity, UuidsCompareWithoutAsciiCaseAndDeviceIdExactly) {
  EXPECT_TRUE(ka::matches_media_source(kIdentity, "kb-1", "periph-a", "service-1"));
  EXPECT_FALSE(ka::matches_media_source(kIdentity, "KB-1", "PERIPH-A", "SERVICE-1"));
  EXPECT_FALSE(ka::uuids_differ(kIdentity, ka::KeyboardAudioIdentity{"other", "periph-a", "Service-1"}));
  EXPECT_EQ(ka::reconnect::recovered_identity(kIdentity, std::nullopt).error(),
            "discovery found no unique verified keyboard microphone");
}

}  // namespace
}  // namespace app_lib::voice_input::test
