// Pages of the shipped `murmex`: the refusals before anything is dispatched, the take-over
// by a newer page, the ping bound, and 200 pages connecting, calling and leaving.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "page_host_fixture.h"

namespace app_lib::window_host::test {
namespace {

// The status line of a hand-written upgrade to `path` with the token and `host`.
std::string raw_upgrade(const Murmex& m, const std::string& path, const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), m.port});
  const std::string upgrade = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                              m.token + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(upgrade));
  std::string answer(12, '\0');
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::buffer(answer), ec);
  return answer;
}

TEST(PageAccess, RefusedBeforeAnythingIsDispatchedAndANewerPageTakesOver) {
  Murmex m;
  ASSERT_FALSE(m.token.empty());
  const std::string wrong = std::string(m.token.size(), m.token[0] == 'a' ? 'b' : 'a');
  const std::string local = "127.0.0.1:" + std::to_string(m.port);
  {
    Page page;
    page.connect(m, "main", std::nullopt);
    EXPECT_EQ(page.next(), Value({{"refused", 401}}));
    page.connect(m, "main", wrong);
    EXPECT_EQ(page.next(), Value({{"refused", 401}}));
    page.connect_url(m.url("main") + "?access_token=" + wrong);
    EXPECT_EQ(page.next(), Value({{"refused", 401}}));
    page.connect(m, "main", m.token, "https://evil.example");
    EXPECT_EQ(page.next(), Value({{"refused", 403}}));
    page.connect(m, "settings", m.token);  // never created
    EXPECT_EQ(page.next(), Value({{"refused", 404}}));
  }
  EXPECT_EQ(raw_upgrade(m, "/windows/main", "evil.example:" + std::to_string(m.port)), "HTTP/1.1 403");
  EXPECT_EQ(raw_upgrade(m, "/windows/main", local), "HTTP/1.1 101");
  // None of the refused connections became a page (the raw upgrade is the one that did);
  // the token never reaches the log.
  ASSERT_TRUE(m.wait_log("[Window] page for main left", 5s));
  EXPECT_EQ(m.log().find("[Window] page for main connected"), m.log().rfind("[Window] page for main connected"));
  EXPECT_EQ(m.log().find(m.token), std::string::npos);

  // The token in the query, as a browser page sends it; an allowed origin.
  Page first;
  first.connect_url(m.url("main", true));
  ASSERT_EQ(first.next(), Value({{"connected", true}}));
  auto state = first.next();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["window"], "state");
  EXPECT_EQ((*state)["label"], "main");
  EXPECT_EQ((*state)["visible"], true);

  Page second;
  second.connect(m, "main", m.token, "http://localhost:5173");
  ASSERT_EQ(second.next(), Value({{"connected", true}}));
  auto closed = first.until([](const Value& v) { return v.contains("closed"); });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "replaced by a newer page");
  // The newer page is the window's: its calls are answered as "main".
  second.call(1, "get_locale", Value::object());
  auto answered = second.answer(1);
  ASSERT_TRUE(is(answered, "ok")) << (answered ? answered->dump() : "none");
  EXPECT_EQ(m.log().find(m.token), std::string::npos);
}

TEST(PageAccess, APageThatStopsAnsweringPingsIsClosed) {
  Murmex m;
  Page page;
  page.connect(m, "main", m.token);
  ASSERT_EQ(page.next(), Value({{"connected", true}}));
  const std::size_t from = m.log().size();
  page.command({{"op", "stall"}});
  EXPECT_TRUE(m.wait_log("[Window] page main stopped answering pings: closing", 30s, from)) << m.log().substr(from);
  EXPECT_TRUE(m.wait_log("[Window] page for main left", 5s, from));
}

// The server closes its connections first (the pages and JSON-RPC clients at exit), so
// they linger in TIME_WAIT on its port: the next run binds that port all the same.
TEST(PageAccess, ARunStartedRightAfterOneWithConnectedClientsServesOnTheSamePort) {
  std::uint16_t port = 0;
  {
    Murmex first;
    port = first.port;
    Page page;
    page.connect(first, "main", first.token);
    ASSERT_EQ(page.next(), Value({{"connected", true}}));
    Page client;
    client.command({{"op", "connect"},
                    {"url", "ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc"},
                    {"headers", {{"Authorization", "Bearer " + first.token}}}});
    ASSERT_EQ(client.until([](const Value& v) { return v.contains("connected") || v.contains("refused"); }),
              Value({{"connected", true}}));
    client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.info"}});
    ASSERT_TRUE(is(client.answer(1), "result"));
    page.call(2, "get_locale", Value::object());
    ASSERT_TRUE(is(page.answer(2), "ok"));
    // A plain request the server answers and closes, as it does a refusal.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer("GET /rpc/system/info HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(port) + "\r\n\r\n"));
    std::string answer(12, '\0');
    boost::asio::read(socket, boost::asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 401");
    // The first run ends while both clients are still connected.
    ASSERT_TRUE(first.stop()) << first.log();
  }
  Murmex second({}, {}, port);
  ASSERT_TRUE(second.child);
  EXPECT_EQ(second.log().find("[LocalApi] bind failed"), std::string::npos) << second.log();
  Page page;
  page.connect(second, "main", second.token);
  EXPECT_EQ(page.next(), Value({{"connected", true}}));
}

// The address sanitizer's allocator holds freed blocks back (its quarantine, 256 MiB by
// default) so that a use after free meets poisoned memory: the program's RSS would grow by
// what 200 pages allocate and free, not by what they leave behind. Without the quarantine
// a freed block is reused at once, as by the plain allocator.
#if defined(__SANITIZE_ADDRESS__)
const std::map<std::string, std::string> kChurnEnv{{"ASAN_OPTIONS", "quarantine_size_mb=0"}};
#else
const std::map<std::string, std::string> kChurnEnv;
#endif
// The sanitizers' allocators keep every size class in a region of its own and never hand
// a class's memory to another: a class's region, and the shadow that maps it, grow to the
// most blocks of that class in use at one moment. Over the first rounds of fresh pages the
// RSS grows so, by less each round (under the address sanitizer about 4.5 MiB for the first
// 200 pages after those that settle the state, about 1 MiB for the next, less after), while
// the blocks in use stay the same to the byte. What a page leaves behind grows the RSS by as
// much every round. The plain allocator's first round holds the bound; the sanitizers'
// have a few rounds for one that does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMeasuredRounds = 5;
#else
constexpr int kMeasuredRounds = 1;
#endif

TEST(PageAccess, TwoHundredPagesComeAndGoWithoutLeavingAnythingBehind) {
  Murmex m(kChurnEnv);
  Page page;
  // A first round settles the allocator and the lazily built state.
  page.command({{"op", "churn"}, {"url", m.url("main", true)}, {"count", 20}, {"command", "get_locale"}});
  ASSERT_EQ(page.next(60s), Value({{"churned", 20}}));
  const std::string line = "[Window] page for main left";
  // Pages that left since `from` in the log, once what murmex wrote is read.
  auto count_left = [&](std::size_t from) {
    const std::string tail = m.log().substr(from);
    std::size_t left = 0;
    for (auto at = tail.find(line); at != std::string::npos; at = tail.find(line, at + 1)) ++left;
    return left;
  };
  for (int i = 0; i < 250 && count_left(0) < 20; ++i) (void)m.wait_log("\x01", 20ms);
  std::this_thread::sleep_for(500ms);
  const std::size_t from = m.log().size();
  // Each round's growth of the RSS, in KiB, until one stays within the bound.
  std::vector<long> growth;
  std::size_t churned = 0;
  while (growth.size() < static_cast<std::size_t>(kMeasuredRounds) && (growth.empty() || growth.back() >= 2048)) {
    const long before = m.rss_kib();
    page.command({{"op", "churn"}, {"url", m.url("main", true)}, {"count", 200}, {"command", "get_locale"}});
    ASSERT_EQ(page.next(120s), Value({{"churned", 200}}));
    churned += 200;
    std::this_thread::sleep_for(500ms);
    growth.push_back(m.rss_kib() - before);
    // Every page left. What murmex logged is read before the next round, whose log
    // would not fit the pipe beside it.
    for (int i = 0; i < 250 && count_left(from) < churned; ++i) (void)m.wait_log("\x01", 20ms);
    EXPECT_EQ(count_left(from), churned);
  }
  std::string rounds;
  for (const long kib : growth) rounds += " " + std::to_string(kib);
  EXPECT_LT(growth.back(), 2048) << "RSS growth of each 200 pages, KiB:" << rounds;
  // None left a call of its own running.
  const std::string log = m.log();
  const auto last = log.rfind(line);
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(log.substr(last, log.find('\n', last) - last), line + " (0 calls of pages running)");
}

}  // namespace
}  // namespace app_lib::window_host::test
