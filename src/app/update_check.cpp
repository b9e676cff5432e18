// app/update_check.cpp: the update check (not built yet).
#include "app/update_check.h"

namespace app {

void search_for_update() {}

}  // namespace app
