// A ZMK Studio keyboard on a real pseudo-terminal, for tests: it reads framed requests
// from the master side, checks the port settings the client made (raw 8N1 at 12500
// baud), answers from a scripted device, keymap and behavior list, and plays scripted
// faults (silence, notifications and foreign responses first, meta errors, raw bytes).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zmk/behaviors.pb.h"
#include "zmk/keymap.pb.h"
#include "zmk/meta.pb.h"
#include "zmk/studio.pb.h"

namespace murmex_keyboard::testing {

class ZmkStudioEmulator {
 public:
  // What the emulator does with the next request (one entry per request, in order).
  struct Fault {
    enum class Kind {
      Silence,             // no answer at all
      NotificationFirst,   // a notification frame, then the answer, in one write
      OtherIdFirst,        // a response for another request identifier, then the answer
      NoiseFirst,          // bytes outside any frame, then the answer
      Meta,                // a meta simple error instead of the answer
      Raw,                 // `raw` instead of the answer
    };
    Kind kind = Kind::Silence;
    ::zmk::meta::ErrorConditions meta = ::zmk::meta::UNLOCK_REQUIRED;
    std::vector<std::uint8_t> raw{};
  };

  ZmkStudioEmulator();
  ~ZmkStudioEmulator();
  ZmkStudioEmulator(const ZmkStudioEmulator&) = delete;
  ZmkStudioEmulator& operator=(const ZmkStudioEmulator&) = delete;

  // The slave side the client opens ("/dev/pts/N").
  [[nodiscard]] const std::string& port_path() const noexcept { return port_path_; }

  // ---- script ----
  void set_device(std::string name, std::string serial_bytes);
  // The keymap the keyboard holds and has saved.
  void set_keymap(::zmk::keymap::Keymap keymap);
  // The keymap in use (with changes not yet saved); the saved one, which a discard restores.
  [[nodiscard]] ::zmk::keymap::Keymap keymap() const;
  [[nodiscard]] ::zmk::keymap::Keymap saved_keymap() const;
  // Listed in the order added.
  void add_behavior(std::uint32_t id, std::string display_name,
                    std::vector<::zmk::behaviors::BehaviorBindingParametersSet> metadata = {});
  // get_behavior_details of `id` is answered with a meta error.
  void fail_behavior_details(std::uint32_t id);
  void set_save_response(::zmk::keymap::SaveChangesResponse response);
  // The status code of the next set-layer-binding answers (0 ok).
  void set_binding_status(int code);
  void push_fault(Fault fault);
  // `fault` for the set-layer-binding request that follows `accepted` more accepted ones.
  void fault_binding_write(std::size_t accepted, Fault fault);

  // ---- record ----
  [[nodiscard]] std::vector<::zmk::studio::Request> requests() const;
  // Each request frame exactly as received, from 0xAB to 0xAD.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> request_frames() const;
  [[nodiscard]] bool saved() const;
  // Requests that broke the rules (bad framing, wrong port settings), each with the rule.
  [[nodiscard]] std::vector<std::string> violations() const;
  // Blocks (at most 5 s) until `count` requests have come in.
  [[nodiscard]] bool wait_for_requests(std::size_t count) const;

  // The frame of one response, as the keyboard would send it.
  [[nodiscard]] static std::vector<std::uint8_t> frame_of(const ::zmk::studio::Response& response);

 private:
  void run();
  void handle(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t> frame);
  ::zmk::studio::Response answer(const ::zmk::studio::Request& request);
  void write(const std::vector<std::uint8_t>& bytes);

  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up between clients
  std::string port_path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string name_ = "Murmex ZMK";
  std::string serial_ = "\x01\xab";
  ::zmk::keymap::Keymap keymap_;
  ::zmk::keymap::Keymap saved_keymap_;
  std::vector<::zmk::behaviors::GetBehaviorDetailsResponse> behaviors_;
  std::vector<std::uint32_t> failing_details_;
  ::zmk::keymap::SaveChangesResponse save_;
  int binding_status_ = 0;
  bool saved_ = false;
  std::deque<Fault> faults_;
  std::optional<std::pair<std::size_t, Fault>> binding_fault_;
  std::vector<::zmk::studio::Request> requests_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::string> violations_;
  bool stopping_ = false;
  std::thread thread_;
};

// The port settings of the slave side of `master` (read through the master): empty
// when raw 8N1 at `baud` with no flow control, else what differs.
[[nodiscard]] std::string check_pty_settings(int master, std::uint32_t baud);

// Empty when this system takes termios2 settings (TCGETS2, TCSETS2) on a pseudo-terminal,
// as the serial ports' set-up needs; else what it refused.
[[nodiscard]] std::string pty_termios2_refusal();

}  // namespace murmex_keyboard::testing

// Ends the current test where the system takes no termios2 settings on a pseudo-terminal:
// a skip under qemu-user (7.2 does not emulate those ioctls), a failure anywhere else. For
// tests, which include base/testing/fixtures.h.
#define MURMEX_NEEDS_PTY_TERMIOS2()                                                          \
  do {                                                                                       \
    if (const std::string refused = ::murmex_keyboard::testing::pty_termios2_refusal();     \
        !refused.empty()) {                                                                  \
      if (::base::testing::under_qemu_user()) GTEST_SKIP() << "qemu-user: " << refused;      \
      GTEST_FAIL() << refused;                                                               \
    }                                                                                        \
  } while (0)
