#include "base/http/headers.h"

#include <gtest/gtest.h>

namespace {

using base::http::Headers;

TEST(Headers, KeepsOrderAndRepeatsAndLooksUpWithoutCase) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.get_all("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(h.get("Content-Typ"));
  EXPECT_EQ(h.fields()[2].first, "set-cookie");  // names kept as written
}

TEST(Headers, SetReplacesEveryFieldOfThatName) {
  Headers h{{"Accept", "a"}, {"X", "1"}, {"accept", "b"}};
  h.set("ACCEPT", "c");
  EXPECT_EQ(h.get_all("accept"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(h.fields().front().first, "X");
  EXPECT_EQ(h.remove("x"), 1u);
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
