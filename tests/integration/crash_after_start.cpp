// tests/integration/crash_after_start.cpp: linked into the test form of 6.1 that starts and
// then crashes. Its static object hooks into the service before main() runs: the start-up
// update check runs as usual, and the process then ends by SIGABRT, before the schedule runs
// its first backup. The shipped program is never linked with this file.
#include "app/service_loop.h"

#include <cstdlib>

namespace {

const bool hooked = [] {
  app::set_service_hooks({.after_startup_update_check = [] { std::abort(); }});
  return true;
}();

}  // namespace
