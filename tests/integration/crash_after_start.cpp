// tests/integration/crash_after_start.cpp: linked into the test form of 6.1 that starts and
// then crashes. The link wraps the start-up update check (the call from the service loop):
// the check runs as usual, and the process then ends by SIGABRT, before the schedule runs
// its first backup. The shipped program is never linked with this file.
#include "app/update_check.h"

#include <cstdlib>

bool real_search_for_update(const app::UpdateContext& context) __asm__(
    "__real__ZN3app17search_for_updateERKNS_13UpdateContextE");
bool crashing_search_for_update(const app::UpdateContext& context) __asm__(
    "__wrap__ZN3app17search_for_updateERKNS_13UpdateContextE");

bool crashing_search_for_update(const app::UpdateContext& context) {
  real_search_for_update(context);
  std::abort();
}
