// A page for "main" of the shipped `murmex` calls every command of the table once, with
// arguments of the shape its registration decodes (the table in commands.json; a "from"
// row passes another command's answer, as a page sends back what it read), and
// `clear_local_data` last: none is unknown or refuses its arguments, and each answers a
// value (a binary message for raw bytes) or its own error.
#include <iterator>
#include <set>

#include "page_host_fixture.h"

namespace app_lib::window_host::test {
namespace {

// An argument-decoding error of the command table's codec.
bool decoding_error(const std::string& text) {
  for (const char* start : {"missing field", "invalid type:", "invalid value:", "invalid length", "unknown variant",
                            "unknown field", "expected "}) {
    if (text.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST(PageCommands, EveryCommandOfTheTableAnswersThroughAPageForMain) {
  auto table = base::json::parse(slurp(COMMANDS_TABLE));
  ASSERT_TRUE(table && table->is_array()) << COMMANDS_TABLE;
  Murmex m;
  ASSERT_FALSE(m.token.empty());

  // The table names exactly the commands the program registered.
  const std::string marker = "[Setup] commands: ";
  ASSERT_TRUE(m.wait_log(marker));
  const std::string log = m.log();
  const auto at = log.find(marker) + marker.size();
  std::istringstream listed(log.substr(at, log.find('\n', at) - at));
  std::set<std::string> registered{std::istream_iterator<std::string>(listed), {}};
  std::set<std::string> tabled;
  for (const auto& row : *table) tabled.insert(row["command"].get<std::string>());
  EXPECT_EQ(tabled, registered);
  EXPECT_EQ((*table).back()["command"], "clear_local_data");

  Page page;
  page.connect(m, "main", m.token);
  ASSERT_EQ(page.next(), Value({{"connected", true}}));
  std::map<std::string, Value> answers;
  int id = 0;
  for (const auto& row : *table) {
    const std::string command = row["command"];
    SCOPED_TRACE(command);
    Value args = row.value("args", Value::object());
    if (row.contains("from")) {
      // {"from": command, "as": "member.member"}: that command's answer at that place.
      ASSERT_TRUE(answers.count(row["from"])) << "the table calls " << row["from"] << " first";
      Value* place = &args;
      std::istringstream path(row["as"].get<std::string>());
      for (std::string member; std::getline(path, member, '.');) place = &(*place)[member];
      *place = answers[row["from"]];
    }
    page.call(++id, command, args);
    auto answer = page.answer(id, 60s);
    ASSERT_TRUE(answer) << "no answer";
    if (answer->contains("ok")) {
      answers[command] = (*answer)["ok"];
    } else if (answer->contains("binary")) {
      auto bytes = page.next();
      ASSERT_TRUE(is(bytes, "binary"));
      EXPECT_EQ((*bytes)["binary"], (*answer)["binary"]);
    } else {
      ASSERT_TRUE(answer->contains("error")) << answer->dump();
      const Value& error = (*answer)["error"];
      // An error of the command's own: a text, or an object the command gives.
      ASSERT_TRUE(error.is_string() || error.is_object()) << answer->dump();
      if (error.is_string()) {
        const std::string text = error;
        EXPECT_NE(text, "command " + command + " not found");
        EXPECT_FALSE(decoding_error(text)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace app_lib::window_host::test
