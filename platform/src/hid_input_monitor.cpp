// This machine's HID input monitoring: none on Linux (hidraw reads reports, not the
// element values a HID manager hands out, and grabbing input devices needs privileges
// the product does not ask for).
#include "platform/hid_input_monitor.h"

namespace platform {
namespace {

class UnavailableHidInputMonitoring final : public HidInputMonitoring {
 public:
  HidListenAccess check_listen_access() override { return HidListenAccess::Undetermined; }
  base::Result<std::unique_ptr<HidInputManager>> open(const HidInputMatching&, HidInputCallback) override {
    return base::fail("HID input monitoring is unavailable on Linux");
  }
};

}  // namespace

std::shared_ptr<HidInputMonitoring> system_hid_input_monitoring() {
  return std::make_shared<UnavailableHidInputMonitoring>();
}

}  // namespace platform
