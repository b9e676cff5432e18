// app/update_check.h: the check for a newer version of the service.
#pragma once

namespace app {

// Asks the update server for a newer version and installs it. Not built yet: does nothing.
void search_for_update();

}  // namespace app
