// Platform identity and display names of Bluetooth candidates.
#include "murmex_keyboard/driver/display_name.h"

#include <charconv>
#include <memory>

#include <fmt/core.h>

#include "base/runtime/blocking.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/uuid.h"

namespace murmex_keyboard::driver {

namespace {
bool is_bluetooth(const KeyboardCandidate& c) { return base::text::equals_ignore_ascii_case(c.transport, "bluetooth"); }
}  // namespace

namespace platform_identity {

namespace {
// A hidraw device on the Bluetooth bus: the kernel gives the peripheral's address as its
// serial number, and the central over BlueZ names the peripheral by that address.
std::optional<std::string> hidraw_physical_device_id(const KeyboardPlatform& platform, std::string_view path) {
  if (platform.hid == nullptr) return std::nullopt;
  auto context = platform.hid->create_context();
  if (!context) return std::nullopt;
  for (const auto& d : (*context)->devices()) {
    if (d.path != path || d.bus_type != platform::HidBusType::Bluetooth || !d.serial_number) continue;
    return platform::ble::identifier_for_address(*d.serial_number);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> physical_device_id(const KeyboardPlatform& platform, std::string_view path) {
  constexpr std::string_view kPrefix = "DevSrvsID:";
  if (!path.starts_with(kPrefix)) return hidraw_physical_device_id(platform, path);
  if (path.size() == kPrefix.size()) return std::nullopt;
  std::string_view digits = path.substr(kPrefix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (platform.hid_registry == nullptr) return std::nullopt;
  return platform.hid_registry->physical_device_unique_id(id);
}

void enrich(const KeyboardPlatform& platform, std::vector<KeyboardCandidate>& candidates) {
  for (auto& c : candidates) {
    if (is_bluetooth(c) && !c.platform_id) c.platform_id = physical_device_id(platform, c.path);
  }
}

}  // namespace platform_identity

namespace display_name {

namespace {

// Forwards each state the central reports into the lookup's channel.
class DisplayNameCentralDelegate final : public platform::ble::CentralDelegate {
 public:
  explicit DisplayNameCentralDelegate(base::rt::UnboundedSender<int> states) : states_(std::move(states)) {}
  void did_update_state(platform::ble::BluetoothLeCentral&, int state) override { (void)states_.send(state); }
  void did_connect(platform::ble::BluetoothLeCentral&, const std::string&) override {}
  void did_disconnect(platform::ble::BluetoothLeCentral&, const std::string&,
                      const std::optional<platform::ble::BleError>&) override {}
  void did_fail_to_connect(platform::ble::BluetoothLeCentral&, const std::string&,
                           const std::optional<platform::ble::BleError>&) override {}

 private:
  base::rt::UnboundedSender<int> states_;
};

}  // namespace

std::vector<CandidateQuery> candidate_queries(const std::vector<KeyboardCandidate>& candidates) {
  std::vector<CandidateQuery> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_bluetooth(candidates[i]) && candidates[i].platform_id) out.push_back({i, *candidates[i].platform_id});
  }
  return out;
}

std::optional<std::string> normalized_platform_id(std::string_view text) {
  std::string_view s = base::text::trim(text);
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  auto uuid = base::Uuid::parse(s);
  if (!uuid) return std::nullopt;
  return uuid->to_string();
}

base::Result<std::vector<PlatformDisplayName>> display_names_for_identifiers(const KeyboardPlatform& platform,
                                                                             const std::vector<std::string>& identifiers) {
  auto [tx, rx] = base::rt::unbounded_channel<int>();
  auto delegate = std::make_shared<DisplayNameCentralDelegate>(std::move(tx));
  // The central and the delegate are released on every path when they leave scope.
  auto central = platform.centrals->create_central(std::string(kQueueLabel), delegate);
  const auto state = base::rt::blocking_recv_for(rx, *platform.clock, std::chrono::seconds(2));
  if (!state) return base::fail("CoreBluetooth display-name lookup did not become ready: deadline has elapsed");
  if (!*state) return base::fail("CoreBluetooth display-name lookup did not become ready: channel closed");
  const int s = **state;
  if (s == platform::ble::kStateUnsupported || s == platform::ble::kStateUnauthorized ||
      s == platform::ble::kStatePoweredOff) {
    return base::fail(fmt::format("CoreBluetooth display-name lookup is unavailable: CBManagerState({})", s));
  }
  if (s != platform::ble::kStatePoweredOn) {
    return base::fail(fmt::format("CoreBluetooth display-name lookup returned state CBManagerState({})", s));
  }
  std::vector<std::string> uuids;
  // Identifiers are taken in the normalised form the matching uses, so one written in
  // braces reaches the lookup too; the others are skipped.
  for (const auto& id : identifiers) {
    if (auto uuid = normalized_platform_id(id)) uuids.push_back(base::text::to_ascii_upper(*uuid));
  }
  std::vector<PlatformDisplayName> names;
  if (uuids.empty()) return names;
  for (const std::string& peripheral : central->retrieve_peripherals(uuids)) {
    auto name = central->peripheral_name(peripheral);
    if (!name || base::text::is_blank(*name)) continue;
    names.push_back(PlatformDisplayName{.identifier = peripheral, .name = std::move(*name)});
  }
  return names;
}

std::optional<std::string> display_name_for_platform_id(std::string_view platform_id,
                                                        const std::vector<PlatformDisplayName>& names) {
  const auto wanted = normalized_platform_id(platform_id);
  if (!wanted) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& entry : names) {
    const std::string_view name = base::text::trim(entry.name);
    if (name.empty() || normalized_platform_id(entry.identifier) != wanted) continue;
    if (found) return std::nullopt;  // two peripherals claim the identifier
    found = std::string(name);
  }
  return found;
}

std::vector<ResolvedDisplayName> resolve_blocking(const KeyboardPlatform& platform,
                                                  const std::vector<CandidateQuery>& queries) {
  std::vector<ResolvedDisplayName> out;
  if (queries.empty()) return out;
  std::vector<std::string> identifiers;
  identifiers.reserve(queries.size());
  for (const auto& q : queries) identifiers.push_back(q.platform_id);
  auto names = display_names_for_identifiers(platform, identifiers);
  if (!names) return out;
  for (const auto& q : queries) {
    if (auto name = display_name_for_platform_id(q.platform_id, *names)) out.push_back({q.index, std::move(*name)});
  }
  return out;
}

boost::asio::awaitable<std::vector<ResolvedDisplayName>> resolve(const KeyboardPlatform& platform,
                                                                 base::rt::Runtime& runtime,
                                                                 std::vector<CandidateQuery> queries) {
  if (queries.empty()) co_return std::vector<ResolvedDisplayName>{};
  // The job owns its copy of the platform's service pointers: it may outlive this frame.
  auto job = [platform, queries = std::move(queries)] { return resolve_blocking(platform, queries); };
  auto resolved = co_await runtime.spawn_blocking(std::move(job));
  if (!resolved) co_return std::vector<ResolvedDisplayName>{};
  co_return std::move(*resolved);
}

void apply(std::vector<KeyboardCandidate>& candidates, const std::vector<ResolvedDisplayName>& resolved) {
  for (const auto& r : resolved) {
    if (r.index >= candidates.size()) continue;
    const std::string_view name = base::text::trim(r.name);
    candidates[r.index].display_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
}

}  // namespace display_name

}  // namespace murmex_keyboard::driver
