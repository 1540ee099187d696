// The second X client of the X11 tests, driven by lines on standard input and answering
// on standard output (bytes as hex).
//   x11_peer client DISPLAY CLASS [RRGGBB]: a mapped 200 x 100 window at 10,10 of class
//     CLASS (filled with the colour, else white) with its pid; prints
//     "window ID"; records keys pressed into it ("key KEYSYM STATE") and pastes: on
//     Control+V it reads CLIPBOARD as UTF8_STRING and prints "pasted HEX".
//     Commands: "own TEXTHEX PNGHEX" (either "-": left out) owns CLIPBOARD; "silent" owns
//     it and never answers; "hold TEXTHEX" owns it with the text and keeps each request
//     unanswered (printing "held N", N held now) until "answer" answers the oldest one or
//     "release" answers them all and ends the holding; "read TARGET" prints "data HEX", "none" or "timeout";
//     "read-primary TARGET" reads PRIMARY the same way;
//     "targets" prints "targets NAME..."; "run PROGRAM ARG..." starts PROGRAM on a
//     terminal of its own below this process, as a terminal emulator runs a shell or tmux
//     (stopped when the peer ends), and prints "ran PID"; each command ends with "ok" or
//     its answer. "primary TEXTHEX" owns PRIMARY with the text; "selected TEXTHEX" makes a
//     Control+C (with or without Shift) own CLIPBOARD with the text, as a copy does.
//     Button presses print "button BUTTON X Y TIME" (window coordinates, server time).
//     "late" makes the next Control+V print "paste-held" and ask for nothing until the
//     command "paste", which reads CLIPBOARD then and prints "pasted HEX" (a target
//     slow to handle the key).
//   x11_peer bare-client DISPLAY CLASS: the same window without _NET_WM_PID, as Tk and
//     older toolkits leave it.
//   x11_peer wm DISPLAY: a stand-in window manager: keeps _NET_CLIENT_LIST, honours
//     _NET_ACTIVE_WINDOW requests (focus and the root property); "activate ID" makes a
//     window active. Prints "ready".
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;
xcb_window_t root = 0;
xcb_window_t win = 0;
xcb_key_symbols_t* syms = nullptr;

xcb_atom_t atom(const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::string atom_name(xcb_atom_t a) {
  auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
  if (!r) return "?";
  std::string s(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
  std::free(r);
  return s;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string& h) {
  if (h == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A round trip: the server has processed every request sent before.
void round_trip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// The owned clipboard: target atom to bytes; `silent` ignores requests.
std::vector<std::pair<xcb_atom_t, std::string>> owned;
bool owning = false;
bool silent = false;
// "late": the next Control+V waits for the command "paste".
bool late = false;
bool paste_held = false;
std::string primary;   // the PRIMARY text while we own it
std::string selected;  // what a copy puts on CLIPBOARD

void handle(xcb_generic_event_t* e);

// Pumps events until `match` takes one (returned, to be freed) or `ms` pass (null).
xcb_generic_event_t* wait_for(const std::function<bool(xcb_generic_event_t*)>& match, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if (match(e)) return e;
      handle(e);
      std::free(e);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Converts CLIPBOARD (or another selection) to `target` into our window: the bytes, or why not.
std::string convert(xcb_atom_t target, bool& ok, xcb_atom_t selection = XCB_ATOM_NONE) {
  const xcb_atom_t clip = selection != XCB_ATOM_NONE ? selection : atom("CLIPBOARD");
  const xcb_atom_t prop = atom("PEER_SEL");
  xcb_convert_selection(c, win, clip, target, prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto* n = wait_for([&](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; }, 3000);
  ok = false;
  if (!n) return "timeout";
  const auto property = reinterpret_cast<xcb_selection_notify_event_t*>(n)->property;
  std::free(n);
  if (property == XCB_ATOM_NONE) return "none";
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
  if (!r) return "timeout";
  std::string data(static_cast<const char*>(xcb_get_property_value(r)),
                   static_cast<std::size_t>(xcb_get_property_value_length(r)));
  std::free(r);
  ok = true;
  return data;
}

// "hold": requests are kept unanswered, in order, until "answer" (the oldest) or "release".
bool holding = false;
std::vector<xcb_selection_request_event_t> held;

void serve(xcb_selection_request_event_t* req) {
  if (silent) return;
  if (holding) {
    held.push_back(*req);
    say("held " + std::to_string(held.size()));
    return;
  }
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = req->time;
  n.requestor = req->requestor;
  n.selection = req->selection;
  n.target = req->target;
  n.property = XCB_ATOM_NONE;
  const xcb_atom_t prop = req->property ? req->property : req->target;
  if (req->selection == XCB_ATOM_PRIMARY) {
    if (req->target == atom("UTF8_STRING")) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, req->target, 8,
                          static_cast<std::uint32_t>(primary.size()), primary.data());
      n.property = prop;
    }
  } else if (owning && req->target == atom("TARGETS")) {
    std::vector<xcb_atom_t> atoms{atom("TARGETS")};
    for (auto& [a, d] : owned) atoms.push_back(a);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    n.property = prop;
  } else if (owning) {
    for (auto& [a, d] : owned) {
      if (a != req->target) continue;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, a, 8, static_cast<std::uint32_t>(d.size()),
                          d.data());
      n.property = prop;
    }
  }
  xcb_send_event(c, 0, req->requestor, 0, reinterpret_cast<const char*>(&n));
  xcb_flush(c);
}

// The programs started by "run": their pids and the terminal sides we read.
std::vector<pid_t> started_programs;
std::vector<int> terminals;

void run(const std::vector<std::string>& argv) {
  // The pipe closes on exec: "ran" comes once the child runs the program.
  int started[2];
  if (pipe2(started, O_CLOEXEC) != 0) {
    say("run-failed");
    return;
  }
  int terminal = -1;
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) {
    close(started[0]);
    close(started[1]);
    say("run-failed");
    return;
  }
  if (pid == 0) {
    close(started[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(started[1]);
  char ignored = 0;
  while (read(started[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  started_programs.push_back(pid);
  terminals.push_back(terminal);
  say("ran " + std::to_string(pid));
}

void stop_children() {
  for (auto pid : started_programs) kill(pid, SIGTERM);
}

// The window manager stand-in's client list.
std::vector<xcb_window_t> clients;
bool wm = false;

void publish_clients() {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      static_cast<std::uint32_t>(clients.size()), clients.data());
  round_trip();
}

void activate(xcb_window_t w) {
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
  round_trip();
}

void handle(xcb_generic_event_t* e) {
  switch (e->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: serve(reinterpret_cast<xcb_selection_request_event_t*>(e)); break;
    case XCB_SELECTION_CLEAR:
      if (reinterpret_cast<xcb_selection_clear_event_t*>(e)->selection == XCB_ATOM_PRIMARY) {
        primary.clear();
        break;
      }
      owning = false;
      silent = false;
      say("lost");
      break;
    case XCB_KEY_PRESS: {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      const xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms, k->detail, 0);
      if (sym == 'c' && (k->state & XCB_MOD_MASK_CONTROL) && !selected.empty()) {
        owned = {{atom("UTF8_STRING"), selected}};
        owning = true;
        xcb_set_selection_owner(c, win, atom("CLIPBOARD"), k->time);
        round_trip();
      }
      if (sym == 'v' && (k->state & XCB_MOD_MASK_CONTROL) && late) {
        late = false;
        paste_held = true;
        say("paste-held");
      } else if (sym == 'v' && (k->state & XCB_MOD_MASK_CONTROL)) {
        bool ok = false;
        const auto text = convert(atom("UTF8_STRING"), ok);
        say(ok ? "pasted " + hex(text) : "paste-failed " + text);
      } else {
        say("key " + std::to_string(sym) + " " + std::to_string(k->state));
      }
      break;
    }
    case XCB_BUTTON_PRESS: {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      say("button " + std::to_string(b->detail) + " " + std::to_string(b->event_x) + " " + std::to_string(b->event_y) +
          " " + std::to_string(b->time));
      break;
    }
    case XCB_MAP_NOTIFY: {
      auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
      if (wm && !m->override_redirect && std::find(clients.begin(), clients.end(), m->window) == clients.end()) {
        clients.push_back(m->window);
        publish_clients();
      }
      break;
    }
    case XCB_DESTROY_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
      auto* d = reinterpret_cast<xcb_unmap_notify_event_t*>(e);
      if (wm) {
        std::erase(clients, d->window);
        publish_clients();
      }
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (wm && m->type == atom("_NET_ACTIVE_WINDOW")) activate(m->window);
      break;
    }
    case XCB_MAPPING_NOTIFY: xcb_refresh_keyboard_mapping(syms, reinterpret_cast<xcb_mapping_notify_event_t*>(e)); break;
    default: break;
  }
}

void own(const std::vector<std::pair<xcb_atom_t, std::string>>& content, bool quiet) {
  owned = content;
  owning = true;
  silent = quiet;
  xcb_set_selection_owner(c, win, atom("CLIPBOARD"), XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom("CLIPBOARD")), nullptr);
  const bool got = r && r->owner == win;
  std::free(r);
  say(got ? "ok" : "own-failed");
}

void command(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    auto end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return;
  if (words[0] == "own" && words.size() == 3) {
    std::vector<std::pair<xcb_atom_t, std::string>> content;
    if (words[1] != "-") content.emplace_back(atom("UTF8_STRING"), unhex(words[1]));
    if (words[2] != "-") content.emplace_back(atom("image/png"), unhex(words[2]));
    own(content, false);
  } else if (words[0] == "primary" && words.size() == 2) {
    primary = unhex(words[1]);
    xcb_set_selection_owner(c, win, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    round_trip();
    say("ok");
  } else if (words[0] == "selected" && words.size() == 2) {
    selected = unhex(words[1]);
    say("ok");
  } else if (words[0] == "late") {
    late = true;
    say("ok");
  } else if (words[0] == "paste" && paste_held) {
    paste_held = false;
    bool ok = false;
    const auto text = convert(atom("UTF8_STRING"), ok);
    say(ok ? "pasted " + hex(text) : "paste-failed " + text);
  } else if (words[0] == "hold" && words.size() == 2) {
    own({{atom("UTF8_STRING"), unhex(words[1])}}, false);
    holding = true;
  } else if (words[0] == "answer" && !held.empty()) {
    auto request = held.front();
    held.erase(held.begin());
    holding = false;
    serve(&request);
    holding = true;
    say("ok");
  } else if (words[0] == "release") {
    holding = false;
    auto requests = std::move(held);
    held.clear();
    for (auto& request : requests) serve(&request);
    say("ok");
  } else if (words[0] == "silent") {
    own({{atom("UTF8_STRING"), "never"}}, true);
  } else if ((words[0] == "read" || words[0] == "read-primary") && words.size() == 2) {
    bool ok = false;
    const auto data = convert(atom(words[1]), ok, words[0] == "read" ? XCB_ATOM_NONE : XCB_ATOM_PRIMARY);
    say(ok ? "data " + hex(data) : data);
  } else if (words[0] == "targets") {
    bool ok = false;
    const auto data = convert(atom("TARGETS"), ok);
    std::string out = "targets";
    for (std::size_t i = 0; ok && i + 4 <= data.size(); i += 4) {
      xcb_atom_t a = 0;
      std::memcpy(&a, data.data() + i, 4);
      out += " " + atom_name(a);
    }
    say(out);
  } else if (words[0] == "run" && words.size() >= 2) {
    run(std::vector<std::string>(words.begin() + 1, words.end()));
  } else if (words[0] == "activate" && words.size() == 2) {
    // The window was mapped before the test heard of it, but its MapNotify may still wait
    // in our queue behind this line: take in every event the server sent so far first, so
    // the window is a client, as a real manager's would be, before it comes to the front.
    round_trip();
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      handle(e);
      std::free(e);
    }
    activate(static_cast<xcb_window_t>(std::stoul(words[1])));
    say("ok");
  } else {
    say("unknown");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  c = xcb_connect(argv[2], nullptr);
  if (xcb_connection_has_error(c)) return 3;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  root = screen->root;
  syms = xcb_key_symbols_alloc(c);
  win = xcb_generate_id(c);
  if (mode == "wm") {
    wm = true;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, check, XCB_ATOM_WINDOW, 32, 1, &win);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, check, XCB_ATOM_WINDOW, 32, 1, &win);
    const xcb_atom_t supported[] = {atom("_NET_ACTIVE_WINDOW"), atom("_NET_CLIENT_LIST")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 2, supported);
    // Windows mapped before the manager came are clients too.
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect) {
          clients.push_back(children[i]);
        }
        std::free(attrs);
      }
      std::free(tree);
    }
    publish_clients();
    say("ready");
  } else if ((mode == "client" || mode == "bare-client") && argc >= 4) {
    // An optional colour (RRGGBB) fills the window: a TrueColor pixel value.
    const std::uint32_t fill = argc >= 5 ? static_cast<std::uint32_t>(std::stoul(argv[4], nullptr, 16)) : screen->white_pixel;
    const std::uint32_t values[] = {fill, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE |
                                                             XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string klass = argv[3];
    const std::string wm_class = klass + '\0' + klass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    if (mode == "client") {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    xcb_map_window(c, win);
    round_trip();  // mapped before anyone hears of it
    say("window " + std::to_string(win));
    say("pid " + std::to_string(pid));
  } else {
    return 2;
  }
  xcb_flush(c);
  std::string pending;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      handle(e);
      std::free(e);
    }
    if (xcb_connection_has_error(c)) {
      stop_children();
      return 4;
    }
    // Standard input, the X connection, then the terminals of the children (their output
    // is read and dropped, so they never block on a full terminal).
    std::vector<pollfd> fds{{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    for (int t : terminals) fds.push_back({t, POLLIN, 0});
    poll(fds.data(), fds.size(), 1000);
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char drop[4096];
      if (read(fds[i].fd, drop, sizeof drop) <= 0) {
        close(fds[i].fd);
        std::erase(terminals, fds[i].fd);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      const auto n = read(0, buf, sizeof buf);
      if (n <= 0) {  // the test ended
        stop_children();
        return 0;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const auto line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        command(line);
      }
    }
  }
}
