// logging/logging.h: the process-wide log (three named loggers, one threshold, shared
// outputs) and the serialised standard-output writer.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

enum class Level { debug, info, error };

// Sets up the three loggers writing to standard error at DEBUG, and the console for UTF-8
// text. Call once, on the main thread, before any other thread exists; later calls are
// no-ops.
void init();

// The entry point's logger (the version record), the service's logger (every other record of
// the service) and the root logger (restic's summary). Safe from any thread after init().
spdlog::logger& entry();
spdlog::logger& service();
spdlog::logger& root();

// Sets the one threshold of all three loggers. Thread-safe.
void set_threshold(Level level);

// Every output shows a record's text with its characters that are not printable escaped
// (text::append_printable), its line feeds kept.

// Adds `file` to the outputs of all three loggers; standard error stays. A file added before
// is not added again. The file is opened for appending and created if absent (0640 on POSIX);
// once it has been moved away or removed, the next record creates it anew under its path
// (logging/log_file.h). Main thread, at start-up. Throws std::runtime_error naming the file
// when it cannot be opened.
void add_file(const std::filesystem::path& file);

// The kind of a failure as a trace shows it, from the demangled name of its class: the
// class's own name without namespaces, template arguments or ABI tags ("UpdateError" for
// "app::(anonymous namespace)::UpdateError"), that of the class a nested cause was thrown
// as for "std::_Nested_exception<...>". Empty for the standard library's classes, whose
// messages speak for themselves, and for an empty name.
std::string failure_kind(std::string_view name);

// The trace of a caught failure: "kind: message" (failure_kind; the message alone where the
// kind is empty), then each nested cause so on a line of its own, indented by two blanks.
// Each message is shown by text::printable (control characters escaped, such as a line
// feed as \n), so a message cannot add a line of its own: whatever a server or a child
// process put into it, one failure stays one record.
std::string trace(const std::exception& failure);
std::string trace(std::exception_ptr failure);

// A failure and its nested causes on one line: "outer: cause: innermost cause", each message
// shown by text::printable, for a log record or an error line of its own.
std::string one_line(const std::exception& failure);

// Logs `message` at ERROR through `logger`, followed by the trace of `failure`.
void error_with_trace(spdlog::logger& logger, std::string_view message,
                      std::exception_ptr failure);

// Writes `text` (whole lines) to standard output at once: text written by concurrent
// callers never interleaves within one call. Failures to write (a closed pipe) are dropped:
// progress output is best effort and must never stop a backup.
void out(std::string_view text);

// Flushes every log output. Call before the process ends by _Exit.
void flush();

// Flushes every log output and closes the log files; later records reach standard error
// only. For the end of the process by _Exit, where no destructor closes them.
void close();

}  // namespace logging
