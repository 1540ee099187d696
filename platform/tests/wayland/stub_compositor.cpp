// A scripted Wayland compositor for tests: it offers a seat and the virtual keyboard
// manager (or only the globals named), prints every request its clients send, and
// withdraws a global when told. Spoken to in lines:
//   stub_compositor <runtime dir> <socket name> [interface...]
//   out: "ready", "bound <interface> <version>", "request <interface>.<request> <args>",
//        "withdrawn <interface>"
//   in:  "withdraw <interface>", "freeze <ms>" (answers nothing for that long, as a hung
//        compositor)
#include <unistd.h>
#include <wayland-server.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The interface of the virtual keyboard manager, from the generated protocol code.
extern "C" const wl_interface zwp_virtual_keyboard_manager_v1_interface;

namespace {

std::map<std::string, wl_global*> globals;
std::string input;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Takes any request: prints it, makes the objects it creates (answering their requests
// the same way) and destroys the object on a destroy or release request.
int dispatch(const void*, void* target, std::uint32_t, const wl_message* message, wl_argument* args) {
  auto* resource = static_cast<wl_resource*>(target);
  std::string line = std::string("request ") + wl_resource_get_class(resource) + "." + message->name;
  int at = 0;
  for (const char* sig = message->signature; *sig; ++sig) {
    switch (*sig) {
      case 'i': line += " " + std::to_string(args[at++].i); break;
      case 'u': line += " " + std::to_string(args[at++].u); break;
      case 'f': line += " " + std::to_string(wl_fixed_to_double(args[at++].f)); break;
      case 's': line += std::string(" ") + (args[at].s ? args[at].s : ""), ++at; break;
      case 'o': line += " object", ++at; break;
      case 'a': line += " array", ++at; break;
      case 'h': {
        const off_t size = ::lseek(args[at].h, 0, SEEK_END);
        line += " fd:" + std::to_string(size);
        ::close(args[at++].h);
        break;
      }
      case 'n': {
        wl_resource* child = wl_resource_create(wl_resource_get_client(resource), message->types[at],
                                                wl_resource_get_version(resource), args[at].n);
        if (child) wl_resource_set_dispatcher(child, dispatch, nullptr, nullptr, nullptr);
        ++at;
        break;
      }
      default: break;  // '?' and version digits
    }
  }
  say(line);
  if (std::strcmp(message->name, "destroy") == 0 || std::strcmp(message->name, "release") == 0) {
    wl_resource_destroy(resource);
  }
  return 0;
}

void bind_global(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  const auto* interface = static_cast<const wl_interface*>(data);
  wl_resource* resource = wl_resource_create(client, interface, static_cast<int>(version), id);
  if (!resource) return;
  wl_resource_set_dispatcher(resource, dispatch, nullptr, nullptr, nullptr);
  say(std::string("bound ") + interface->name + " " + std::to_string(version));
}

int on_input(int fd, std::uint32_t, void* display) {
  char buffer[256];
  const auto n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {  // the test is gone
    wl_display_terminate(static_cast<wl_display*>(display));
    return 0;
  }
  input.append(buffer, static_cast<std::size_t>(n));
  for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
    const std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    if (line.rfind("freeze ", 0) == 0) {
      say("frozen");
      ::usleep(static_cast<useconds_t>(std::atoi(line.c_str() + 7)) * 1000);
      say("thawed");
    } else if (line.rfind("withdraw ", 0) == 0) {
      const std::string name = line.substr(9);
      if (auto it = globals.find(name); it != globals.end()) {
        wl_global_remove(it->second);
        globals.erase(it);
        say("withdrawn " + name);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::setenv("XDG_RUNTIME_DIR", argv[1], 1);
  wl_display* display = wl_display_create();
  if (!display || wl_display_add_socket(display, argv[2]) != 0) return 1;
  std::vector<std::string> offered;
  for (int i = 3; i < argc; ++i) offered.emplace_back(argv[i]);
  if (offered.empty()) offered = {"wl_seat", "zwp_virtual_keyboard_manager_v1"};
  for (const auto& name : offered) {
    const wl_interface* interface = name == "wl_seat" ? &wl_seat_interface
                                    : name == "zwp_virtual_keyboard_manager_v1"
                                        ? &zwp_virtual_keyboard_manager_v1_interface
                                        : nullptr;
    if (!interface) return 2;
    globals[name] = wl_global_create(display, interface, interface->version, const_cast<wl_interface*>(interface),
                                     bind_global);
  }
  wl_event_source* input_source =
      wl_event_loop_add_fd(wl_display_get_event_loop(display), 0, WL_EVENT_READABLE, on_input, display);
  say("ready");
  wl_display_run(display);
  wl_event_source_remove(input_source);
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  return 0;
}
