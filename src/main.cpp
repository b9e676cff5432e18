// main.cpp: the entry point: the command line, the installation settings, a start on
// probation, logging, the version record, then the service (or its self-test).
#include "app/monitor/alerts.h"
#include "app/command_line.h"
#include "app/probation.h"
#include "app/self_test.h"
#include "app/service_loop.h"
#include "app/settings.h"
#include "logging/logging.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const app::Mode mode = app::parse_command_line(args);
  if (auto status = app::answer_command_line(mode, std::cout)) return *status;
  try {
    app::load_settings();
  } catch (const std::exception& failure) {
    // Logging is not set up yet: the settings come first.
    std::cerr << "Start fehlgeschlagen: " << logging::trace(failure) << std::endl;
    return 1;
  }
  // A new version on probation counts its starts before anything that could fail; the
  // self-test is no start. Any other arguments are ignored: the service starts as without.
  if (mode != app::Mode::self_test) app::count_probation_start(args, app::alert_from_configuration);
  logging::init();
  logging::entry().info("{} {}", app::APP_NAME, app::APP_VERSION);
  try {
    return mode == app::Mode::self_test ? app::run_self_test() : app::run(args);
  } catch (const std::exception& failure) {
    logging::entry().error("Start fehlgeschlagen: {}", logging::trace(failure));
    return 1;
  }
}
