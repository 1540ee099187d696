// Start-up service status: each service that starts in the background reports
// pending, ready, deferred or failed; the pages read the list and follow
// "startup-service-changed".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"

namespace app_lib::startup_service {

enum class StartupServiceStatus { pending, ready, deferred, failed };
constexpr auto json_enum(base::json::Tag<StartupServiceStatus>) {
  using namespace base::json;
  using S = StartupServiceStatus;
  return enumeration<S>("StartupServiceStatus", enumerator(S::pending, "pending"), enumerator(S::ready, "ready"),
                        enumerator(S::deferred, "deferred"), enumerator(S::failed, "failed"));
}
[[nodiscard]] std::string_view status_name(StartupServiceStatus status) noexcept;

// One service as the pages see it; `updatedAt` is RFC 3339 UTC text.
struct StartupServiceSnapshot {
  std::string id;
  std::string label;
  StartupServiceStatus status = StartupServiceStatus::pending;
  std::optional<std::string> message;
  std::string updated_at;
  friend bool operator==(const StartupServiceSnapshot&, const StartupServiceSnapshot&) = default;
};
constexpr auto json_record(base::json::Tag<StartupServiceSnapshot>) {
  using namespace base::json;
  using S = StartupServiceSnapshot;
  return record<S>("StartupServiceSnapshot", field("id", &S::id), field("label", &S::label),
                   field("status", &S::status), field("message", &S::message), field("updatedAt", &S::updated_at));
}

inline constexpr std::string_view kChangedEvent = "startup-service-changed";

// The per-service status table; managed state of the shell. Thread-safe. Services keep
// the order in which they first reported.
class StartupServiceRegistry {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit StartupServiceRegistry(Now now = nullptr);

  // Stores the status and returns the service's new snapshot.
  StartupServiceSnapshot update(std::string_view id, std::string_view label, StartupServiceStatus status,
                                std::optional<std::string> message);
  [[nodiscard]] std::vector<StartupServiceSnapshot> snapshot() const;
  [[nodiscard]] std::optional<StartupServiceSnapshot> get(std::string_view id) const;

 private:
  Now now_;
  mutable std::mutex mu_;
  std::vector<StartupServiceSnapshot> services_;
};

// Updates the service in the managed registry, logs "[StartupService] id=.. status=..
// message=.." and sends "startup-service-changed" with the snapshot to every window
// (a failed send is logged). Without a managed registry it logs a warning and does nothing.
void mark(const AppHandle& app, std::string_view id, std::string_view label, StartupServiceStatus status,
          std::optional<std::string> message = std::nullopt);

}  // namespace app_lib::startup_service
