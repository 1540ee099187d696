// A started application in a temporary home whose drevan.db the memory profile store
// opens, with helpers that read and write that file directly.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_lib/db.h"
#include "app_lib/memory_profile/store.h"
#include "../../tests/app_fixture.h"

namespace app_lib::memory_profile::testing {

class MemoryStoreTest : public app_lib::testing::AppTest {
 public:
  [[nodiscard]] db::SqlitePool::Lease connection() {
    auto pool = db::drevan_pool(handle());
    EXPECT_TRUE(pool) << pool.error();
    auto lease = (*pool)->acquire();
    EXPECT_TRUE(lease) << lease.error();
    return std::move(*lease);
  }
  // Runs statements without parameters on drevan.db.
  void sql(std::string_view script) {
    auto lease = connection();
    auto done = lease->execute(script);
    ASSERT_TRUE(done) << done.error() << "\n" << script;
  }
  // The first column of every row, as text ("NULL" for null).
  [[nodiscard]] std::vector<std::string> column(std::string_view query) {
    auto lease = connection();
    auto rows = lease->query_all(query, [](const base::sqlite::Statement& s) -> base::Result<std::string> {
      auto null = s.column_is_null(0);
      if (null && *null) return std::string("NULL");
      if (auto text = s.column_text(0)) return *text;
      return std::to_string(*s.column_int64(0));
    });
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }
  [[nodiscard]] store::MemoryProfileStore open() {
    auto opened = store::MemoryProfileStore::from_app(handle());
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
};

}  // namespace app_lib::memory_profile::testing
