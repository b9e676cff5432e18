// logging/console_posix.cpp: terminals show the service's UTF-8 bytes as they are.
#include "logging/console.h"

namespace logging {

void prepare_console() {}

}  // namespace logging
