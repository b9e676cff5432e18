// app/systray.cpp: the notification-area icon (not built yet).
#include "app/systray.h"

namespace app {

void SystrayApp::start_systray_thread() {}

}  // namespace app
