// Runs the application in a temporary home with the local API on the given port until
// stdin closes: the target of the load run and of the OpenAPI validation. Prints the base
// URL and the path of the run's token file.
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "platform/fake/windows.h"

int main(int argc, char** argv) {
  const std::uint16_t port = argc > 1 ? app_lib::local_api::parse_port(argv[1]) : app_lib::local_api::kDefaultPort;
  const auto home = std::filesystem::temp_directory_path() / ("murmex-local-api-serve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  app_lib::AppOptions options;
  options.paths = base::Paths::rooted_at(home);
  options.windows = std::make_shared<app_lib::PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>());
  auto app = app_lib::App::start(std::move(options));
  auto server = app_lib::local_api::start_server(app->handle(), port);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  // The base URL, then the file that holds the run's token (for the load run's client).
  std::cout << (*server)->info().base_url << "\n"
            << (app_lib::application_config_dir(app->handle()).value() / app_lib::local_api::kAccessTokenFileName).string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  app->exit();
  std::filesystem::remove_all(home);
  return 0;
}
