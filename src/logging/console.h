// logging/console.h: the console the outputs write to, prepared once by init().
#pragma once

namespace logging {

// Makes the console show the UTF-8 text the service writes (Windows: the console's output
// code page becomes UTF-8; POSIX terminals take the bytes as they are). Never fails: a
// process without a console keeps writing bytes.
void prepare_console();

}  // namespace logging
