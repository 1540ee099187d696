// The local data reset: hooks registered by the modules that own local state, run in
// registration order by the clear_local_data command.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace app_lib::local_data {

// Managed state of the shell. Thread-safe.
class LocalDataReset {
 public:
  using Hook = std::function<base::Status(const AppHandle&)>;
  void add(std::string name, Hook hook);
  // Runs every hook even when one fails; the error lists each failure as
  // "<name>: <cause>", joined by "; ".
  [[nodiscard]] base::Status run(const AppHandle& app) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Hook>> hooks_;
};

// Runs the managed reset hooks, then deletes drevan.db so the next user opens a fresh
// database. Logs "[LocalData] ..." lines.
[[nodiscard]] base::Status clear_local_data(const AppHandle& app);

}  // namespace app_lib::local_data
