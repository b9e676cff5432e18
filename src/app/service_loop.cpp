// app/service_loop.cpp: start-up and the service loop (stub).
#include "app/service_loop.h"

namespace app {

int run(const std::vector<std::string>&) { return 0; }
void end_application() {}

}  // namespace app
