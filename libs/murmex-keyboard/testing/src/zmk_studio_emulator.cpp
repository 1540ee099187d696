// The scripted ZMK Studio keyboard on a pseudo-terminal.
#include "murmex_keyboard/testing/zmk_studio_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "murmex_keyboard/zmk_studio/framing.h"

namespace murmex_keyboard::testing {

namespace studio = ::zmk::studio;

ZmkStudioEmulator::ZmkStudioEmulator() {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  port_path_ = name;
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  save_.set_ok(true);
  thread_ = std::thread([this] { run(); });
}

ZmkStudioEmulator::~ZmkStudioEmulator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(slave_);
  ::close(master_);
}

void ZmkStudioEmulator::run() {
  zmk_studio::StudioFrameParser parser;
  std::vector<std::uint8_t> frame;  // the bytes of the frame being received, as they came
  std::uint8_t buf[256];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    // A short poll so that stopping is noticed; the peer is idle while it waits.
    if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      const std::uint8_t b = buf[i];
      if (b == zmk_studio::kFrameStart && frame.empty()) frame.clear();
      if (!frame.empty() || b == zmk_studio::kFrameStart) frame.push_back(b);
      if (!parser.push(b)) continue;
      const auto payload = parser.payload();
      handle(std::vector<std::uint8_t>(payload.begin(), payload.end()), std::move(frame));
      frame.clear();
    }
  }
}

std::vector<std::uint8_t> ZmkStudioEmulator::frame_of(const studio::Response& response) {
  std::string bytes;
  response.SerializeToString(&bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return zmk_studio::encode_studio_frame({data, bytes.size()});
}

void ZmkStudioEmulator::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void ZmkStudioEmulator::handle(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t> frame) {
  studio::Request request;
  std::optional<Fault> fault;
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mutex_);
    if (const std::string settings = check_pty_settings(master_, 12500); !settings.empty()) {
      violations_.push_back("port settings: " + settings);
    }
    if (!request.ParseFromArray(payload.data(), static_cast<int>(payload.size())) ||
        request.subsystem_case() == studio::Request::SUBSYSTEM_NOT_SET) {
      violations_.push_back("undecodable request");
      cv_.notify_all();
      return;
    }
    requests_.push_back(request);
    frames_.push_back(std::move(frame));
    if (!faults_.empty()) {
      fault = std::move(faults_.front());
      faults_.pop_front();
    } else if (binding_fault_ && request.has_keymap() && request.keymap().has_set_layer_binding()) {
      if (binding_fault_->first == 0) {
        fault = std::move(binding_fault_->second);
        binding_fault_.reset();
      } else {
        --binding_fault_->first;
      }
    }
  }
  if (fault && fault->kind == Fault::Kind::Silence) {
    cv_.notify_all();
    return;
  }
  if (fault && fault->kind == Fault::Kind::Raw) {
    write(fault->raw);
    cv_.notify_all();
    return;
  }
  studio::Response response;
  if (fault && fault->kind == Fault::Kind::Meta) {
    response.mutable_request_response()->set_request_id(request.request_id());
    response.mutable_request_response()->mutable_meta()->set_simple_error(fault->meta);
  } else {
    response = answer(request);
  }
  if (fault && fault->kind == Fault::Kind::NotificationFirst) {
    studio::Response note;
    note.mutable_notification()->mutable_keymap()->set_unsaved_changes_status_changed(true);
    out = frame_of(note);
  } else if (fault && fault->kind == Fault::Kind::OtherIdFirst) {
    studio::Response other = response;
    other.mutable_request_response()->set_request_id(request.request_id() + 100);
    out = frame_of(other);
  } else if (fault && fault->kind == Fault::Kind::NoiseFirst) {
    out = {0x00, 0xAD, 0x42, 0xAC};
  }
  const auto main = frame_of(response);
  out.insert(out.end(), main.begin(), main.end());
  write(out);
  cv_.notify_all();
}

studio::Response ZmkStudioEmulator::answer(const studio::Request& request) {
  std::lock_guard lock(mutex_);
  studio::Response response;
  auto* rr = response.mutable_request_response();
  rr->set_request_id(request.request_id());
  switch (request.subsystem_case()) {
    case studio::Request::kCore: {
      auto* info = rr->mutable_core()->mutable_get_device_info();
      info->set_name(name_);
      info->set_serial_number(serial_);
      break;
    }
    case studio::Request::kBehaviors: {
      const auto& b = request.behaviors();
      if (b.has_list_all_behaviors()) {
        auto* list = rr->mutable_behaviors()->mutable_list_all_behaviors();
        for (const auto& d : behaviors_) list->add_behaviors(d.id());
        break;
      }
      const std::uint32_t id = b.get_behavior_details().behavior_id();
      const auto it = std::find_if(behaviors_.begin(), behaviors_.end(), [&](const auto& d) { return d.id() == id; });
      const bool failing = std::find(failing_details_.begin(), failing_details_.end(), id) != failing_details_.end();
      if (it == behaviors_.end() || failing) {
        rr->mutable_meta()->set_simple_error(::zmk::meta::GENERIC);
      } else {
        *rr->mutable_behaviors()->mutable_get_behavior_details() = *it;
      }
      break;
    }
    case studio::Request::kKeymap: {
      const auto& k = request.keymap();
      if (k.has_get_keymap()) {
        *rr->mutable_keymap()->mutable_get_keymap() = keymap_;
      } else if (k.has_set_layer_binding()) {
        const auto& set = k.set_layer_binding();
        int code = binding_status_;
        auto* layers = keymap_.mutable_layers();
        auto layer = std::find_if(layers->begin(), layers->end(), [&](const auto& l) { return l.id() == set.layer_id(); });
        if (code == 0 && (layer == layers->end() || set.key_position() < 0 ||
                          set.key_position() >= layer->bindings_size())) {
          code = ::zmk::keymap::SET_LAYER_BINDING_RESP_INVALID_LOCATION;
        }
        if (code == 0) *layer->mutable_bindings(set.key_position()) = set.binding();
        rr->mutable_keymap()->set_set_layer_binding(static_cast<::zmk::keymap::SetLayerBindingResponse>(code));
      } else if (k.has_save_changes()) {
        saved_ = save_.has_ok() && save_.ok();
        if (saved_) saved_keymap_ = keymap_;
        *rr->mutable_keymap()->mutable_save_changes() = save_;
      } else if (k.has_discard_changes()) {
        keymap_ = saved_keymap_;
        rr->mutable_keymap()->set_discard_changes(true);
      } else {
        rr->mutable_meta()->set_simple_error(::zmk::meta::RPC_NOT_FOUND);
      }
      break;
    }
    case studio::Request::SUBSYSTEM_NOT_SET:
      break;
  }
  return response;
}

void ZmkStudioEmulator::set_device(std::string name, std::string serial_bytes) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  serial_ = std::move(serial_bytes);
}
void ZmkStudioEmulator::set_keymap(::zmk::keymap::Keymap keymap) {
  std::lock_guard lock(mutex_);
  saved_keymap_ = keymap;
  keymap_ = std::move(keymap);
}
::zmk::keymap::Keymap ZmkStudioEmulator::keymap() const {
  std::lock_guard lock(mutex_);
  return keymap_;
}
void ZmkStudioEmulator::add_behavior(std::uint32_t id, std::string display_name,
                                     std::vector<::zmk::behaviors::BehaviorBindingParametersSet> metadata) {
  std::lock_guard lock(mutex_);
  ::zmk::behaviors::GetBehaviorDetailsResponse d;
  d.set_id(id);
  d.set_display_name(std::move(display_name));
  for (auto& m : metadata) *d.add_metadata() = std::move(m);
  behaviors_.push_back(std::move(d));
}
void ZmkStudioEmulator::fail_behavior_details(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  failing_details_.push_back(id);
}
void ZmkStudioEmulator::set_save_response(::zmk::keymap::SaveChangesResponse response) {
  std::lock_guard lock(mutex_);
  save_ = std::move(response);
}
void ZmkStudioEmulator::set_binding_status(int code) {
  std::lock_guard lock(mutex_);
  binding_status_ = code;
}
::zmk::keymap::Keymap ZmkStudioEmulator::saved_keymap() const {
  std::lock_guard lock(mutex_);
  return saved_keymap_;
}
void ZmkStudioEmulator::fault_binding_write(std::size_t accepted, Fault fault) {
  std::lock_guard lock(mutex_);
  binding_fault_.emplace(accepted, std::move(fault));
}
void ZmkStudioEmulator::push_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}
std::vector<studio::Request> ZmkStudioEmulator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::vector<std::uint8_t>> ZmkStudioEmulator::request_frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
bool ZmkStudioEmulator::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}
std::vector<std::string> ZmkStudioEmulator::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
bool ZmkStudioEmulator::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= count; });
}

}  // namespace murmex_keyboard::testing
