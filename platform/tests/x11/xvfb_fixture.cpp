// Xvfb, line-spoken child processes and XTest key presses for the X11 tests.
#include "xvfb_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform::x11::testing {
namespace {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Waits for a child's exit for up to `bound`, then kills it.
void stop_child(int pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return;
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    pollfd none{};
    ::poll(&none, 0, 5);  // pacing the exit wait, bounded above
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace

bool xclip_offers(const std::string& display, std::string_view target, std::chrono::milliseconds ask_bound,
                  const std::function<void()>& between) {
  const std::string ask = "DISPLAY=" + display + " timeout " + std::to_string(ask_bound.count() / 1000.0) +
                          " /usr/bin/xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx '" +
                          std::string(target) + "'";
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::system(ask.c_str()) != 0) {
    if (std::chrono::steady_clock::now() > by) return false;
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

bool skip_without_xvfb() {
  const char* ci = std::getenv("CI");
  return !(ci && std::string_view(ci) == "true");
}

namespace {

// Starts an X server program with `-displayfd`, its output to /dev/null; its pid and the
// display number it chose (within 10 s).
base::Result<std::pair<int, std::string>> start_server(std::vector<std::string> args, std::string_view what) {
  const std::string failed = "start " + std::string(what);
  int fds[2];
  if (::pipe(fds) != 0) return base::fail(failed, "pipe failed");
  args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int pid = ::fork();
  if (pid < 0) return base::fail(failed, "fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGTERM);
    stop_child(pid, 5s);
    return base::fail(failed, "no display number within 10 s");
  }
  number.resize(number.find('\n'));
  return std::pair{pid, ":" + number};
}

// Runs a program to its end (at most 10 s); whether it exited with 0.
bool run_program(std::vector<std::string> args, const std::string& display) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pollfd none{};
    ::poll(&none, 0, 5);  // pacing the exit wait, bounded above
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::string& screen, bool tcp) {
  auto program = find_program("Xvfb");
  if (!program) return base::fail("start Xvfb: not installed");
  auto started = start_server({*program, tcp ? "-listen" : "-nolisten", "tcp", "-screen", "0", screen, "-noreset"}, "Xvfb");
  if (!started) return std::unexpected(std::move(started.error()));
  std::unique_ptr<Xvfb> self(new Xvfb());
  self->pid_ = started->first;
  self->display_ = started->second;
  return self;
}

base::Result<std::unique_ptr<XorgDummy>> XorgDummy::start() {
  auto program = find_program("Xorg");
  if (!program) return base::fail("start Xorg: not installed");
  if (!find_program("xrandr")) return base::fail("start Xorg: xrandr is not installed");
  if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
    return base::fail("start Xorg: the dummy video driver is not installed");
  }
  std::unique_ptr<XorgDummy> self(new XorgDummy());
  char dir[] = "/tmp/murmex-xorg-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return base::fail("start Xorg: no temporary directory");
  self->dir_ = dir;
  // No input devices (the pointer moves by XTest), no console switching, and room in the
  // virtual screen for outputs side by side.
  std::ofstream(self->dir_ + "/dummy.conf") << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 192000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1200
  EndSubSection
EndSection
)";
  auto started = start_server({*program, "-config", self->dir_ + "/dummy.conf", "-logfile", self->dir_ + "/Xorg.log",
                               "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"},
                              "Xorg");
  if (!started) return std::unexpected(std::move(started.error()));
  self->pid_ = started->first;
  self->display_ = started->second;
  return self;
}

XorgDummy::~XorgDummy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    stop_child(pid_, 5s);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

base::Status XorgDummy::set_output(int output, std::uint32_t width, std::uint32_t height, std::int32_t x,
                                   std::int32_t y) {
  const std::string xrandr = find_program("xrandr").value_or("xrandr");
  const std::string name = "DUMMY" + std::to_string(output);
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  // An output that is off lists no modes of its own: it is given the screen's mode first
  // (refused, harmlessly, when it has it already).
  (void)run_program({xrandr, "--addmode", name, mode}, display_);
  if (!run_program({xrandr, "--output", name, "--mode", mode, "--pos", std::to_string(x) + "x" + std::to_string(y)},
                   display_)) {
    return base::fail("set output " + name, "xrandr refused " + mode);
  }
  return {};
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    stop_child(pid_, 5s);
  }
}

base::Result<std::unique_ptr<Peer>> Peer::start(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return base::fail("start peer: pipe failed");
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int pid = ::fork();
  if (pid < 0) return base::fail("start peer: fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::unique_ptr<Peer> self(new Peer());
  self->pid_ = pid;
  self->in_ = in[1];
  self->out_ = out[0];
  return self;
}

Peer::~Peer() {
  if (in_ >= 0) ::close(in_);  // the peer ends when its input does
  stop_child(pid_, 5s);
  if (out_ >= 0) ::close(out_);
}

void Peer::send(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::size_t at = 0;
  while (at < data.size()) {
    const auto n = ::write(in_, data.data() + at, data.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void Peer::read_some(int timeout_ms) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[65536];
  const auto n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return;
  buffer_.append(buf, static_cast<std::size_t>(n));
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
    pending_.push_back(buffer_.substr(0, nl));
    all_.push_back(pending_.back());
    buffer_.erase(0, nl + 1);
  }
}

std::optional<std::string> Peer::expect(std::string_view prefix, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  bool looked = false;
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->starts_with(prefix)) {
        std::string line = *it;
        pending_.erase(it);
        return line;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 && looked) return std::nullopt;
    looked = true;  // a zero bound still takes what has arrived
    read_some(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  }
}

std::optional<std::string> Peer::expect_value(std::string_view prefix, std::chrono::milliseconds bound) {
  auto line = expect(prefix, bound);
  if (!line) return std::nullopt;
  return line->substr(std::min(line->size(), prefix.size()));
}

base::Result<std::unique_ptr<Peer>> start_client(const std::string& display, const std::string& window_class,
                                                 const std::string& colour) {
  if (!colour.empty()) return Peer::start({MURMEX_X11_PEER, "client", display, window_class, colour});
  return Peer::start({MURMEX_X11_PEER, "client", display, window_class});
}

base::Result<std::unique_ptr<Peer>> start_bare_client(const std::string& display, const std::string& window_class) {
  return Peer::start({MURMEX_X11_PEER, "bare-client", display, window_class});
}

base::Result<std::unique_ptr<Peer>> start_window_manager(const std::string& display) {
  auto peer = Peer::start({MURMEX_X11_PEER, "wm", display});
  if (!peer) return peer;
  if (!(*peer)->expect("ready")) return base::fail("start window manager: it did not come up");
  return peer;
}

base::Result<std::unique_ptr<Peer>> start_openbox(const std::string& display) {
  // A home of its own (openbox writes its log below it), gone once it is up.
  char home[] = "/tmp/murmex-openbox-XXXXXX";
  if (!::mkdtemp(home)) return base::fail("start openbox: no temporary home");
  // Openbox names itself on the root window before its start-up is over, and a window
  // mapped in between is never managed (seen on a loaded machine: the window stayed an
  // unmapped child of the root). It runs its start-up command once it is over: the
  // "ready" line on its output.
  auto peer = Peer::start({"/usr/bin/env", "DISPLAY=" + display, std::string("HOME=") + home, "/usr/bin/openbox",
                           "--sm-disable", "--startup", "/bin/echo ready"});
  struct RemoveHome {
    const char* path;
    ~RemoveHome() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_home{home};
  if (!peer) return peer;
  if (!(*peer)->expect("ready", kPeerBound)) return base::fail("start openbox: it did not come up");
  return peer;
}

base::Result<std::unique_ptr<Keyboard>> Keyboard::open(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return base::fail("open keyboard: cannot connect to " + display);
  }
  std::unique_ptr<Keyboard> self(new Keyboard());
  self->c_ = c;
  return self;
}

Keyboard::~Keyboard() {
  if (c_) xcb_disconnect(c_);
}

void Keyboard::sync() const {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

xcb_keycode_t Keyboard::keycode(std::uint32_t keysym) const {
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c_);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, keysym);
  const xcb_keycode_t code = codes ? codes[0] : 0;
  std::free(codes);
  xcb_key_symbols_free(syms);
  return code;
}

xcb_keycode_t Keyboard::unused_keycode() const {
  const auto codes = unused_keycodes();
  return codes.empty() ? 0 : codes.back();
}

std::vector<std::uint32_t> Keyboard::keymap() const {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
  std::vector<std::uint32_t> out;
  if (reply) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    out.push_back(reply->keysyms_per_keycode);
    std::free(reply);
  }
  return out;
}

std::vector<xcb_keycode_t> Keyboard::unused_keycodes() const {
  const auto map = keymap();
  std::vector<xcb_keycode_t> out;
  if (map.empty()) return out;
  const std::size_t per = map.back();
  const auto first = xcb_get_setup(c_)->min_keycode;
  for (std::size_t i = 0; per != 0 && i < (map.size() - 1) / per; ++i) {
    bool empty = true;
    for (std::size_t k = 0; k < per; ++k) empty = empty && map[i * per + k] == 0;
    if (empty) out.push_back(static_cast<xcb_keycode_t>(first + i));
  }
  return out;
}

namespace {

std::string wm_class_of(xcb_connection_t* c, xcb_window_t window) {
  auto* prop =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
  if (!prop) return {};
  const std::string value(static_cast<const char*>(xcb_get_property_value(prop)),
                          static_cast<std::size_t>(xcb_get_property_value_length(prop)));
  std::free(prop);
  const auto cut = value.find('\0');
  if (cut == std::string::npos) return {};
  return value.substr(cut + 1, value.find('\0', cut + 1) - cut - 1);
}

// A viewable window of the class among `parent`'s children, or theirs (below a window
// manager's frame).
xcb_window_t find_of_class(xcb_connection_t* c, xcb_window_t parent, std::string_view klass, int depth) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    if (!viewable) continue;
    if (wm_class_of(c, children[i]) == klass) {
      found = children[i];
    } else if (depth > 0) {
      found = find_of_class(c, children[i], klass, depth - 1);
    }
  }
  std::free(tree);
  return found;
}

}  // namespace

xcb_window_t Keyboard::window_of_class(std::string_view klass) const {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  return find_of_class(c_, screen->root, klass, 1);
}

void Keyboard::focus(xcb_window_t window) {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  sync();
}

namespace {
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}
}  // namespace

bool Keyboard::activate(xcb_window_t window, std::chrono::milliseconds bound) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const xcb_atom_t active = intern(c_, "_NET_ACTIVE_WINDOW");
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = active;
  message.data.data32[0] = 2;  // source: a pager
  xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  sync();
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t now = 0;
    if (r && xcb_get_property_value_length(r) == 4) std::memcpy(&now, xcb_get_property_value(r), 4);
    std::free(r);
    if (now == window) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Keyboard::has_property(xcb_window_t window, std::string_view name) const {
  auto* r = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, intern(c_, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
  const bool present = r && r->type != XCB_ATOM_NONE;
  std::free(r);
  return present;
}

void Keyboard::iconify(xcb_window_t window) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  auto* name = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 15, "WM_CHANGE_STATE"), nullptr);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = name ? name->atom : 0;
  message.data.data32[0] = 3;  // IconicState
  std::free(name);
  xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  sync();
}

void Keyboard::set_root_cardinals(std::string_view name, const std::vector<std::uint32_t>& values) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                      nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen->root, atom, XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
  sync();
}

void Keyboard::set_titles(xcb_window_t window, std::string_view net_wm_name, std::string_view wm_name) {
  auto atom = [this](std::string_view name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                        nullptr);
    const xcb_atom_t out = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return out;
  };
  auto put = [&](xcb_atom_t property, xcb_atom_t type, std::string_view text) {
    if (text.empty()) {
      xcb_delete_property(c_, window, property);
    } else {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, 8, static_cast<std::uint32_t>(text.size()),
                          text.data());
    }
  };
  put(atom("_NET_WM_NAME"), atom("UTF8_STRING"), net_wm_name);
  put(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, wm_name);
  sync();
}

void Keyboard::lower(xcb_window_t window) {
  const std::uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  sync();
}

void Keyboard::pointer_to(std::int16_t x, std::int16_t y) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  xcb_warp_pointer(c_, XCB_NONE, screen->root, 0, 0, 0, 0, x, y);
  sync();
}

void Keyboard::remap(xcb_keycode_t code, std::uint32_t keysym) {
  const xcb_keysym_t syms[1] = {keysym};
  xcb_change_keyboard_mapping(c_, 1, code, 1, syms);
  sync();
}

void Keyboard::fake(xcb_keycode_t code, bool down) {
  xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void Keyboard::press(std::uint32_t keysym) { fake(keycode(keysym), true); }
void Keyboard::release(std::uint32_t keysym) { fake(keycode(keysym), false); }

std::unique_ptr<TypedLine> TypedLine::start(const std::string& display, Keyboard& keyboard) {
  std::unique_ptr<TypedLine> self(new TypedLine());
  char pattern[] = "/tmp/murmex-typed-XXXXXX";
  if (!::mkdtemp(pattern)) return nullptr;
  self->dir_ = pattern;
  const std::string out = self->dir_ + "/line";
  const std::string script =
      "stty -echo; IFS= read -r line; printf %s \"$line\" > " + out + ".part; mv " + out + ".part " + out;
  auto peer = Peer::start({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/xterm", "-display", display, "-geometry",
                           "80x5+0+0", "-e", "/bin/sh", "-c", script});
  if (!peer) return nullptr;
  self->process_ = std::move(*peer);
  const auto end = std::chrono::steady_clock::now() + 10s;
  xcb_window_t window = 0;
  while (!(window = keyboard.window_of_class("XTerm")) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  if (!window) return nullptr;
  keyboard.focus(window);
  std::this_thread::sleep_for(300ms);  // the terminal's shell reads its terminal
  return self;
}

TypedLine::~TypedLine() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<std::string> TypedLine::line() const {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(dir_ + "/line", std::ios::binary);
    if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Looked for every millisecond: the time it is seen is when the line was written, to
    // the millisecond, for the figures that measure it.
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out.empty() ? "-" : out;
}

std::string unhex(std::string_view text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace platform::x11::testing
