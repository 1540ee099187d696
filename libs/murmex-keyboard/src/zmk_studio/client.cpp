// The ZMK Studio RPC client: opening the port, framing, request matching, the six calls
// and the HID and serial listings.
#include "murmex_keyboard/zmk_studio/client.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "base/text.h"
#include "murmex_keyboard/zmk_studio/framing.h"

namespace murmex_keyboard::zmk_studio {

namespace studio = ::zmk::studio;

std::string_view hid_bus_name(platform::HidBusType bus) noexcept {
  switch (bus) {
    case platform::HidBusType::Usb:
      return "usb";
    case platform::HidBusType::Bluetooth:
      return "bluetooth";
    case platform::HidBusType::I2c:
      return "i2c";
    case platform::HidBusType::Spi:
      return "spi";
    case platform::HidBusType::Unknown:
      break;
  }
  return "unknown";
}

base::Result<std::vector<KeyboardHidDevice>> list_hid_devices(platform::HidHost& host) {
  auto context = host.create_context();
  if (!context) return base::fail("open HID API", context.error());
  std::vector<KeyboardHidDevice> devices;
  for (const platform::HidDeviceInfo& d : (*context)->devices()) {
    devices.push_back(KeyboardHidDevice{.transport = std::string(hid_bus_name(d.bus_type)),
                                        .path = base::text::from_utf8_lossy(d.path),
                                        .manufacturer = d.manufacturer,
                                        .product = d.product,
                                        .serial_number = d.serial_number,
                                        .vendor_id = d.vendor_id,
                                        .product_id = d.product_id,
                                        .usage_page = d.usage_page,
                                        .usage = d.usage});
  }
  return devices;
}

base::Result<std::vector<KeyboardSerialPort>> list_serial_ports(platform::serial::SerialPorts& ports) {
  auto listed = ports.available_ports();
  if (!listed) return base::fail("list serial ports", listed.error());
  std::vector<KeyboardSerialPort> out;
  for (auto& p : *listed) {
    KeyboardSerialPort port{.port_name = std::move(p.port_name)};
    if (p.usb) {
      port.serial_number = std::move(p.usb->serial_number);
      port.manufacturer = std::move(p.usb->manufacturer);
      port.product = std::move(p.usb->product);
      port.vendor_id = p.usb->vendor_id;
      port.product_id = p.usb->product_id;
    }
    out.push_back(std::move(port));
  }
  return out;
}

// ---- the client ----

namespace {

// The name of the group owning the device node (distributions differ: dialout, uucp),
// or "dialout" when it cannot be told.
std::string owning_group(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return "dialout";
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->gr_name == nullptr || *found->gr_name == '\0') {
    return "dialout";
  }
  return found->gr_name;
}

}  // namespace

StudioRpcClient::~StudioRpcClient() = default;

base::Result<StudioRpcClient> StudioRpcClient::open_port(platform::serial::SerialPorts& ports, base::rt::Clock& clock,
                                                         std::string_view path) {
  const platform::serial::SerialSettings settings{.baud_rate = kBaudRate, .read_timeout = kReadTimeout,
                                                  .exclusive = true};
  auto port = ports.open(path, settings);
  if (!port) {
    const auto& error = port.error();
    std::string message = fmt::format("open ZMK Studio serial port {}: {}", path, error.description);
    const std::string lower = base::text::to_ascii_lower(error.description);
    if (error.os_error == EBUSY && lower.find("device or resource busy") != std::string::npos) {
      message +=
          ". The port is already open in another process. Close ZMK Studio, browser Web Serial tabs, serial "
          "monitors, and other Murmex instances, then reconnect the keyboard and try again.";
    } else if (error.os_error == EACCES) {
      const std::string group = owning_group(path);
      message += fmt::format(
          ". Linux lets only members of the {0} group open this port; join it (sudo usermod -aG {0} \"$USER\") and "
          "log in again, or install the udev rules from the README.",
          group);
    }
    return base::fail(std::move(message));
  }
  return StudioRpcClient(std::move(*port), clock);
}

base::Result<StudioRpcClient> StudioRpcClient::open_usb(platform::serial::SerialPorts& ports, base::rt::Clock& clock,
                                                        std::uint16_t vendor_id, std::uint16_t product_id) {
  auto listed = list_serial_ports(ports);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const KeyboardSerialPort& p : *listed) {
    if (p.vendor_id == vendor_id && p.product_id == product_id) return open_port(ports, clock, p.port_name);
  }
  return base::fail(
      fmt::format("No ZMK Studio USB CDC serial port found for {:04x}:{:04x}", vendor_id, product_id));
}

base::Result<studio::RequestResponse> StudioRpcClient::call(studio::Request request) {
  const std::uint32_t id = next_request_id_;
  next_request_id_ += 1;  // unsigned: wraps
  request.set_request_id(id);

  std::string encoded;
  if (!request.SerializeToString(&encoded)) return base::fail("encode ZMK Studio request", "serialization failed");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
  const std::vector<std::uint8_t> frame = encode_studio_frame({bytes, encoded.size()});
  // One bound for the whole call: the drain of the request and the wait for its answer.
  const auto deadline = clock_->now() + kResponseTimeout;
  if (auto written = port_->write_all(frame); !written) return base::fail("write ZMK Studio request", written.error());
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now()),
                             std::chrono::milliseconds::zero());
  if (auto flushed = port_->flush(left); !flushed) return base::fail("flush ZMK Studio request", flushed.error());

  StudioFrameParser parser;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    if (clock_->now() >= deadline) return base::fail("timeout waiting for ZMK Studio response");
    auto n = port_->read(chunk);
    if (!n) return base::fail("read ZMK Studio response", n.error());
    // Every frame in the read is looked at: a response right behind a notification in
    // the same read is not lost.
    for (std::size_t i = 0; i < *n; ++i) {
      if (!parser.push(chunk[i])) continue;
      const auto payload = parser.payload();
      studio::Response response;
      if (!response.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return base::fail("decode ZMK Studio response",
                          fmt::format("invalid zmk.studio.Response message ({} bytes)", payload.size()));
      }
      if (response.has_request_response() && response.request_response().request_id() == id) {
        return std::move(*response.mutable_request_response());
      }
      parser.reset();
    }
  }
}

namespace {

std::string debug(const google::protobuf::Message& message) {
  std::string text = message.ShortDebugString();
  return text.empty() ? std::string("{}") : text;
}

template <class R>
base::Result<R> expect_subsystem(const studio::RequestResponse& response, studio::RequestResponse::SubsystemCase want,
                                 const R& (studio::RequestResponse::*get)() const) {
  if (response.subsystem_case() == want) return (response.*get)();
  if (response.subsystem_case() == studio::RequestResponse::kMeta) {
    return base::fail("ZMK Studio meta response: " + debug(response.meta()));
  }
  return base::fail("unexpected ZMK Studio subsystem response: " + debug(response));
}

}  // namespace

base::Result<::zmk::core::Response> expect_core_response(const studio::RequestResponse& response) {
  return expect_subsystem(response, studio::RequestResponse::kCore, &studio::RequestResponse::core);
}
base::Result<::zmk::keymap::Response> expect_keymap_response(const studio::RequestResponse& response) {
  return expect_subsystem(response, studio::RequestResponse::kKeymap, &studio::RequestResponse::keymap);
}
base::Result<::zmk::behaviors::Response> expect_behavior_response(const studio::RequestResponse& response) {
  return expect_subsystem(response, studio::RequestResponse::kBehaviors, &studio::RequestResponse::behaviors);
}

base::Result<::zmk::core::GetDeviceInfoResponse> StudioRpcClient::get_device_info() {
  studio::Request request;
  request.mutable_core()->set_get_device_info(true);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto core = expect_core_response(*response);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!core->has_get_device_info()) return base::fail("unexpected ZMK device info response: " + debug(*core));
  return core->get_device_info();
}

base::Result<StudioKeymap> StudioRpcClient::get_keymap() {
  studio::Request request;
  request.mutable_keymap()->set_get_keymap(true);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto keymap = expect_keymap_response(*response);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (!keymap->has_get_keymap()) return base::fail("unexpected ZMK keymap response: " + debug(*keymap));
  StudioKeymap out;
  for (const auto& layer : keymap->get_keymap().layers()) {
    StudioLayer l{.id = layer.id(), .name = layer.name(), .bindings = {}};
    l.bindings.reserve(static_cast<std::size_t>(layer.bindings_size()));
    for (const auto& b : layer.bindings()) {
      l.bindings.push_back(StudioBinding{.position = l.bindings.size(),
                                         .behavior_id = b.behavior_id(),
                                         .param1 = b.param1(),
                                         .param2 = b.param2()});
    }
    out.layers.push_back(std::move(l));
  }
  if (!out.layers.empty()) out.bindings = out.layers.front().bindings;
  return out;
}

base::Status StudioRpcClient::set_layer_binding(std::uint32_t layer_id, std::int32_t key_position,
                                                std::int32_t behavior_id, std::uint32_t param1, std::uint32_t param2) {
  studio::Request request;
  auto* set = request.mutable_keymap()->mutable_set_layer_binding();
  set->set_layer_id(layer_id);
  set->set_key_position(key_position);
  set->mutable_binding()->set_behavior_id(behavior_id);
  set->mutable_binding()->set_param1(param1);
  set->mutable_binding()->set_param2(param2);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto keymap = expect_keymap_response(*response);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (keymap->response_type_case() != ::zmk::keymap::Response::kSetLayerBinding) {
    return base::fail("unexpected set-layer-binding response: " + debug(*keymap));
  }
  const int code = keymap->set_layer_binding();
  if (code != 0) return base::fail(fmt::format("set layer binding failed: {}", code));
  return {};
}

base::Result<SaveChangesResult> StudioRpcClient::save_changes() {
  studio::Request request;
  request.mutable_keymap()->set_save_changes(true);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto keymap = expect_keymap_response(*response);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (!keymap->has_save_changes()) return base::fail("unexpected save-changes response: " + debug(*keymap));
  const auto& save = keymap->save_changes();
  switch (save.result_case()) {
    case ::zmk::keymap::SaveChangesResponse::kOk:
      // A keyboard that answers ok=false did not save: reported as error code 0.
      if (save.ok()) return SaveChangesResult{};
      return SaveChangesResult(std::unexpected(0));
    case ::zmk::keymap::SaveChangesResponse::kErr:
      return SaveChangesResult(std::unexpected(static_cast<std::int32_t>(save.err())));
    case ::zmk::keymap::SaveChangesResponse::RESULT_NOT_SET:
      break;
  }
  return base::fail("empty save-changes response");
}

base::Status StudioRpcClient::discard_changes() {
  studio::Request request;
  request.mutable_keymap()->set_discard_changes(true);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto keymap = expect_keymap_response(*response);
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  if (keymap->response_type_case() != ::zmk::keymap::Response::kDiscardChanges) {
    return base::fail("unexpected discard-changes response: " + debug(*keymap));
  }
  if (!keymap->discard_changes()) return base::fail("the keyboard did not discard its unsaved changes");
  return {};
}

base::Result<std::vector<std::uint32_t>> StudioRpcClient::list_behavior_ids() {
  studio::Request request;
  request.mutable_behaviors()->set_list_all_behaviors(true);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto behaviors = expect_behavior_response(*response);
  if (!behaviors) return std::unexpected(std::move(behaviors.error()));
  if (!behaviors->has_list_all_behaviors()) {
    return base::fail("unexpected ZMK behavior list response: " + debug(*behaviors));
  }
  const auto& ids = behaviors->list_all_behaviors().behaviors();
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

base::Result<::zmk::behaviors::GetBehaviorDetailsResponse> StudioRpcClient::get_behavior_details(
    std::uint32_t behavior_id) {
  studio::Request request;
  request.mutable_behaviors()->mutable_get_behavior_details()->set_behavior_id(behavior_id);
  auto response = call(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto behaviors = expect_behavior_response(*response);
  if (!behaviors) return std::unexpected(std::move(behaviors.error()));
  if (!behaviors->has_get_behavior_details()) {
    return base::fail("unexpected ZMK behavior details response: " + debug(*behaviors));
  }
  return behaviors->get_behavior_details();
}

}  // namespace murmex_keyboard::zmk_studio
