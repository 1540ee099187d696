// A task waits on ends that its owner holds; the owner drops both ends while the task
// still waits, and only then is the task aborted or resumed. A wait that kept only a
// raw pointer to the channel's state touched freed memory there (AddressSanitizer
// reports it). An io_context run by the test thread fixes the order of every step.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/runtime/broadcast.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/select.h"
#include "base/runtime/watch.h"

namespace base::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

enum class Then { kAbort, kResume };

// What the waiting task ended with.
struct Outcome {
  bool ended = false;
  bool aborted = false;
  std::string result;  // what the wait gave, when it returned
};

bool is_aborted(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
}

// Starts `wait` on ends owned by the test, drops the ends (the receiver, then the
// sender, as a pair's member order does), then aborts the task before it runs again, or
// lets it resume.
template <class Ends>
Outcome drop_both_ends_then(Then then, std::function<Ends()> make,
                            awaitable<std::string> (*wait)(Ends&)) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  Outcome outcome;
  std::optional<Ends> owner(make());
  asio::co_spawn(ctx, wait(*owner),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, std::string result) {
                   outcome.ended = true;
                   outcome.aborted = is_aborted(error);
                   outcome.result = std::move(result);
                 }));
  ctx.poll();
  ctx.restart();
  EXPECT_FALSE(outcome.ended) << "the task must be waiting";
  // Run on the context, so that the abort lands at once, before the resumption the
  // dropped sender posted.
  asio::post(ctx, [&] {
    owner.reset();
    if (then == Then::kAbort) signal.emit(asio::cancellation_type::terminal);
  });
  ctx.poll();
  return outcome;
}

using MpscEnds = std::pair<Sender<int>, Receiver<int>>;
using OneshotEnds = std::pair<OneshotSender<int>, OneshotReceiver<int>>;
using BroadcastEnds = std::pair<BroadcastSender<int>, BroadcastReceiver<int>>;
using WatchEnds = std::pair<WatchSender<int>, WatchReceiver<int>>;

MpscEnds full_channel() {
  auto ends = channel<int>(1);
  EXPECT_TRUE(ends.first.try_send(1));
  return ends;
}

awaitable<std::string> mpsc_recv(MpscEnds& ends) {
  co_return (co_await ends.second.recv()) ? "item" : "closed";
}
awaitable<std::string> mpsc_send(MpscEnds& ends) { co_return (co_await ends.first.send(2)) ? "sent" : "refused"; }
awaitable<std::string> mpsc_select(MpscEnds& ends) {
  co_return std::get<0>(co_await select(ends.second)) ? "item" : "closed";
}
awaitable<std::string> oneshot_recv(OneshotEnds& ends) {
  co_return (co_await ends.second.recv()) ? "value" : "closed";
}
awaitable<std::string> oneshot_select(OneshotEnds& ends) {
  co_return std::get<0>(co_await select(ends.second)) ? "value" : "closed";
}
awaitable<std::string> broadcast_recv(BroadcastEnds& ends) {
  co_return (co_await ends.second.recv()) ? "value" : "closed";
}
awaitable<std::string> broadcast_select(BroadcastEnds& ends) {
  co_return std::get<0>(co_await select(ends.second)) ? "value" : "closed";
}
awaitable<std::string> watch_changed(WatchEnds& ends) {
  co_return (co_await ends.second.changed()) ? "changed" : "closed";
}
awaitable<std::string> watch_select(WatchEnds& ends) {
  co_return std::get<0>(co_await select(ends.second)) ? "changed" : "closed";
}

struct Case {
  const char* name;
  std::function<Outcome(Then)> run;
  const char* closed;  // what the wait gives for a channel whose ends are gone
};

template <class Ends>
Case make_case(const char* name, std::function<Ends()> make, awaitable<std::string> (*wait)(Ends&),
               const char* closed) {
  return {name, [make, wait](Then then) { return drop_both_ends_then<Ends>(then, make, wait); }, closed};
}

const std::function<MpscEnds()> kChannel = [] { return channel<int>(1); };
const std::function<MpscEnds()> kFullChannel = full_channel;

// Aborted: the wait ends aborted, or with the closed answer where the dropped end's
// wake-up had already decided it (a waiting send learns first that the receiver is gone).
TEST(DroppedEnds, AWaitAbortedAfterItsOwnerDroppedBothEndsEndsCleanly) {
  const std::function<OneshotEnds()> one = [] { return oneshot<int>(); };
  const std::function<BroadcastEnds()> bcast = [] { return broadcast<int>(2); };
  const std::function<WatchEnds()> wch = [] { return watch<int>(0); };
  const std::vector<Case> cases = {
      make_case<MpscEnds>("mpsc recv", kChannel, mpsc_recv, "closed"),
      make_case<MpscEnds>("mpsc send", kFullChannel, mpsc_send, "refused"),
      make_case<MpscEnds>("mpsc select", kChannel, mpsc_select, "closed"),
      make_case<OneshotEnds>("oneshot recv", one, oneshot_recv, "closed"),
      make_case<OneshotEnds>("oneshot select", one, oneshot_select, "closed"),
      make_case<BroadcastEnds>("broadcast recv", bcast, broadcast_recv, "closed"),
      make_case<BroadcastEnds>("broadcast select", bcast, broadcast_select, "closed"),
      make_case<WatchEnds>("watch changed", wch, watch_changed, "closed"),
      make_case<WatchEnds>("watch select", wch, watch_select, "closed"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.run(Then::kAbort);
    EXPECT_TRUE(outcome.ended);
    if (!outcome.aborted) {
      EXPECT_EQ(outcome.result, c.closed);
    }
  }
}

// The waits whose answer lies in the channel's state alone: resumed, they see it closed.
TEST(DroppedEnds, AWaitResumedAfterItsOwnerDroppedBothEndsSeesTheChannelClosed) {
  const std::vector<Case> cases = {
      make_case<MpscEnds>("mpsc recv", kChannel, mpsc_recv, "closed"),
      make_case<MpscEnds>("mpsc send", kFullChannel, mpsc_send, "refused"),
      make_case<OneshotEnds>("oneshot recv", [] { return oneshot<int>(); }, oneshot_recv, "closed"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.run(Then::kResume);
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.aborted);
    EXPECT_EQ(outcome.result, c.closed);
  }
}

}  // namespace
}  // namespace base::rt
