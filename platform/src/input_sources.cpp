// This machine's keyboard input sources: Linux offers no input-source service here.
#include "platform/input_sources.h"

namespace platform {
namespace {

// paramErr: the status macOS answers for a source it cannot select.
constexpr std::int32_t kNoSuchSource = -50;

class LinuxInputSources final : public InputSources {
 public:
  base::Result<std::vector<InputSource>> enabled_sources() override {
    return base::fail("Failed to list input methods");
  }
  std::optional<std::string> current_source_id() override { return std::nullopt; }
  std::int32_t select_source(std::string_view) override { return kNoSuchSource; }
};

}  // namespace

std::shared_ptr<InputSources> system_input_sources() { return std::make_shared<LinuxInputSources>(); }

}  // namespace platform
