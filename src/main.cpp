// main.cpp: the entry point: logging, the version record, then the service.
#include "app/service_loop.h"
#include "app/settings.h"
#include "logging/logging.h"

#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  logging::init();
  logging::entry().info("{} {}", app::APP_NAME, app::APP_VERSION);
  try {
    return app::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& failure) {
    logging::entry().error("Start fehlgeschlagen: {}", logging::trace(failure));
    return 1;
  }
}
