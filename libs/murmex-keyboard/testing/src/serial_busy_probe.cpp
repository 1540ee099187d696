// Opens a ZMK Studio port as a second opener and prints what the client answers; the
// busy test runs it as an unprivileged user (root passes the exclusive lock).
#include <cstdio>

#include "base/runtime/clock.h"
#include "murmex_keyboard/zmk_studio/client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  base::rt::RealClock clock;
  auto client = murmex_keyboard::zmk_studio::StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock,
                                                                      argv[1]);
  if (client) return 1;
  std::fputs(client.error().c_str(), stdout);
  return 0;
}
