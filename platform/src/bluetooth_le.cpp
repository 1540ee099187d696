// UUID comparison, peripheral identifiers, and the product's central where the machine
// has no Bluetooth LE framework.
#include "platform/bluetooth_le.h"

#include <cctype>

namespace platform::ble {
namespace {

constexpr std::string_view kBaseTail = "-0000-1000-8000-00805f9b34fb";

// The lower-case 128-bit text of a UUID (short forms expanded), or the input lower-cased
// when it is no UUID text.
std::string canonical(std::string_view text) {
  std::string lower;
  for (const char c : text) {
    if (c != '{' && c != '}') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower.starts_with("urn:uuid:")) lower.erase(0, 9);
  const auto all_hex = [](std::string_view s) {
    for (const char c : s) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return !s.empty();
  };
  if (lower.size() == 4 && all_hex(lower)) return "0000" + lower + std::string(kBaseTail);
  if (lower.size() == 8 && all_hex(lower)) return lower + std::string(kBaseTail);
  if (lower.size() == 32 && all_hex(lower)) {
    return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" + lower.substr(16, 4) +
           "-" + lower.substr(20);
  }
  return lower;
}

class UnavailableCentral final : public BluetoothLeCentral {
 public:
  void set_delegate(std::weak_ptr<CentralDelegate>) override {}
  [[nodiscard]] int state() const override { return kStateUnsupported; }
  [[nodiscard]] std::vector<std::string> retrieve_connected_peripherals(const std::vector<std::string>&) override {
    return {};
  }
  void connect(const std::string&) override {}
  [[nodiscard]] int peripheral_state(const std::string&) const override { return kPeripheralDisconnected; }
  void set_peripheral_delegate(const std::string&, std::weak_ptr<PeripheralDelegate>) override {}
  [[nodiscard]] bool peripheral_delegate_is(const std::string&, const PeripheralDelegate*) const override {
    return false;
  }
  bool clear_peripheral_delegate_if(const std::string&, const PeripheralDelegate*) override { return false; }
  void discover_services(const std::string&, const std::vector<std::string>&) override {}
  void discover_characteristics(const std::string&, const std::string&, const std::vector<std::string>&) override {}
  [[nodiscard]] std::optional<std::vector<GattService>> services(const std::string&) const override {
    return std::nullopt;
  }
  void set_notify_value(const std::string&, const std::string&, const std::string&, bool) override {}
};

class UnavailableCentralFactory final : public CentralFactory {
 public:
  std::shared_ptr<BluetoothLeCentral> create_central(std::string, std::weak_ptr<CentralDelegate> delegate) override {
    auto central = std::make_shared<UnavailableCentral>();
    if (auto d = delegate.lock()) d->did_update_state(*central, kStateUnsupported);
    return central;
  }
};

}  // namespace

CentralFactory& unavailable_central_factory() {
  static UnavailableCentralFactory factory;
  return factory;
}

bool same_uuid(std::string_view a, std::string_view b) { return canonical(a) == canonical(b); }

std::optional<std::string> identifier_for_address(std::string_view address) {
  std::string digits;
  if (address.size() == 17) {
    for (std::size_t i = 0; i < address.size(); ++i) {
      if (i % 3 != 2) {
        digits.push_back(address[i]);
      } else if (address[i] != ':') {
        return std::nullopt;
      }
    }
  } else if (address.size() == 12) {
    digits = address;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "00000000-0000-0000-0000-" + digits;
}

std::shared_ptr<BluetoothLeCentral> unavailable_bluetooth_le_central() {
  return std::make_shared<UnavailableCentral>();
}

}  // namespace platform::ble
