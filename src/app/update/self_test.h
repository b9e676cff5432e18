// app/update/self_test.h: the check of a new version before it is installed: the new executable's
// --self-test mode, and the old version's run of it.
//
// A release that is signed correctly may still not start (a missing library, a wrong build,
// a fault in its start-up). The running version therefore starts the unpacked new executable
// with --self-test in its own working directory before it hands the files to the installer;
// only a new version that loads, reads the configuration, starts TLS and names the version
// on offer is installed.
#pragma once

#include "app/command_line.h"
#include "app/settings.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// How long the new executable's self-test may take before it is killed and counts as failed.
inline constexpr std::chrono::seconds SELF_TEST_TIMEOUT{60};
// How much of its standard output is kept; the rest is read and dropped.
inline constexpr std::size_t SELF_TEST_OUTPUT_LIMIT = 64 * 1024;

// The --self-test mode, in the working directory of the service, after load_settings() and
// logging::init(): reads and validates CONFIG_FILE (each repository's problems are logged at
// ERROR to standard error, as at start-up: an invalid record, and for a valid one each key
// that will make every run fail (run_problems); these are the configuration's problems and
// still give status 0; nothing is scheduled), computes the mail settings, sets up TLS
// (libcurl and the trust anchors, without contacting anything), then prints
// version_line(APP_VERSION) on a line of its own to standard output and returns 0. Backs up
// nothing, checks for no update, takes no lock, starts no restic and writes no file. Throws
// what fails (ConfigError, net::Error, ...).
int run_self_test();

// The program file of an installation tree on `platform`: "main", or "main.exe" on Windows.
std::filesystem::path program_file(const std::filesystem::path& tree, Platform platform);

// Runs `program` with the only argument "--self-test" from the current working directory (no
// shell, this process's environment), reads its standard output (up to
// SELF_TEST_OUTPUT_LIMIT kept) and waits up to `timeout` for it to end; a program still
// running then is killed and reaped. Returns nullopt when it passed: it exited with status 0
// and one line of its output is version_line(offered) exactly. Otherwise the reason, a short
// German text for the log: it could not be started, exited with a status or by a signal, took
// too long, or named another version or none. Throws nothing but std::bad_alloc.
std::optional<std::string> self_test_failure(const std::filesystem::path& program,
                                             const std::string& offered,
                                             std::chrono::milliseconds timeout = SELF_TEST_TIMEOUT);

}  // namespace app
