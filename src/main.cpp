// main.cpp: the entry point: the installation settings, logging, the version record, then
// the service.
#include "app/probation.h"
#include "app/service_loop.h"
#include "app/settings.h"
#include "logging/logging.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  try {
    app::load_settings();
  } catch (const std::exception& failure) {
    // Logging is not set up yet: the settings come first.
    std::cerr << "Start fehlgeschlagen: " << logging::trace(failure) << std::endl;
    return 1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A new version on probation counts its starts before anything that could fail.
  app::count_probation_start(args);
  logging::init();
  logging::entry().info("{} {}", app::APP_NAME, app::APP_VERSION);
  try {
    return app::run(args);
  } catch (const std::exception& failure) {
    logging::entry().error("Start fehlgeschlagen: {}", logging::trace(failure));
    return 1;
  }
}
