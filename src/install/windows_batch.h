// install/windows_batch.h: the Windows installer's parts: the batch script that replaces the
// installed files, its fragments, robocopy's options, the batch file's name and bytes, and
// the rules for text that goes into the script. Pure, and built on every system.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace install {

// The batch script's template. Placeholders: {src_dir} and {dst_dir} (the new version's
// directory and the install directory), {robocopy_options}, {log_lines} (empty, or the
// filled LOG_LINES_FRAGMENT) and {delete_self} (DELETE_SELF_FRAGMENT); no others.
//
// The script it yields, started in the service's working directory:
//   1. waits until the installed main.exe can be opened for writing, that is until the
//      service's process has ended (Windows refuses to write an image that runs), probing
//      once a second for at most 120 seconds; if it is still running then, it copies
//      nothing, starts nothing and gives up;
//   2. runs robocopy "{src_dir}" "{dst_dir}" {robocopy_options};
//   3. robocopy's exit codes 0 to 7 are success and 8 and above failure; either way it
//      writes one line naming the exit code and starts "{dst_dir}\main.exe" with `start`,
//      in the working directory it inherited (after a failure that is the version that was
//      installed before);
//   4. deletes its own file.
// Every line it writes goes to the log file when {log_lines} is filled.
inline constexpr std::string_view BATCH_TEMPLATE = R"(@echo off
setlocal EnableExtensions DisableDelayedExpansion
rem Installs a new version: waits until the running main.exe has ended, copies the new
rem files with robocopy, starts main.exe again and deletes this file.
call :install {log_lines}
{delete_self}
goto :eof

:install
echo [%DATE% %TIME%] installing "{src_dir}" into "{dst_dir}"
set /a tries=0
:wait
if not exist "{dst_dir}\main.exe" goto copy
type nul 2>nul >>"{dst_dir}\main.exe" && goto copy
set /a tries+=1
if %tries% geq 120 goto still_running
timeout /t 1 /nobreak >nul 2>&1 || ping -n 2 127.0.0.1 >nul 2>&1
goto wait

:still_running
echo [%DATE% %TIME%] main.exe is still running after %tries% tries: nothing copied
exit /b 1

:copy
robocopy "{src_dir}" "{dst_dir}" {robocopy_options}
set status=%ERRORLEVEL%
if %status% geq 8 echo [%DATE% %TIME%] robocopy failed with exit code %status%: starting the installed version again
if %status% lss 8 echo [%DATE% %TIME%] robocopy ended with exit code %status%: starting the new version
start "" "{dst_dir}\main.exe"
exit /b 0
)";

// Inserted as {log_lines} when the script logs: appends everything the installation
// writes, robocopy's output included, to {log_file_path}.
inline constexpr std::string_view LOG_LINES_FRAGMENT = R"(>>"{log_file_path}" 2>&1)";

// Inserted as {delete_self}: deletes the script's own file and ends the script on the same
// line, so that cmd never looks for a next line in a file that is gone.
inline constexpr std::string_view DELETE_SELF_FRAGMENT = R"(del "%~f0" & exit /b)";

// The start of every option list the installer computes: copy subdirectories, empty ones
// too (/E); replace files even when they look the same or only their attributes differ
// (/IS /IT); retry a locked file ten times, three seconds apart, instead of robocopy's
// default of a million times (/R:10 /W:3); no percentages in the log (/NP).
inline constexpr std::array<std::string_view, 6> OVERWRITE_OPTIONS = {"/E",    "/IS",  "/IT",
                                                                      "/R:10", "/W:3", "/NP"};
// Removes from the install directory what the new version does not hold.
inline constexpr std::string_view PURGE_OPTION = "/PURGE";
// Followed by file names or full paths that neither the copy nor the purge touches.
inline constexpr std::string_view EXCLUDE_FROM_PURGE_OPTION = "/XF";

// The temporary batch file's name: prefix, a random part, suffix (which makes it a batch
// script when it is started).
inline constexpr std::string_view BATCH_FILE_PREFIX = "quillhold_update_";
inline constexpr std::string_view BATCH_FILE_SUFFIX = ".bat";

// The text of the batch file holding `script`: every line end ("\n" or "\r\n") written as
// "\r\n", which cmd needs to find labels reliably. Still UTF-8: to_batch_code_page
// (install/install.h) gives the bytes cmd reads.
std::string batch_file_text(std::string_view script);

// The text of `path` for a batch script, in UTF-8, without trailing separators (robocopy
// would read "C:\dir\"" as an escaped quote). Throws Error naming `what` when the
// path cannot be written into the script so that cmd reads it unchanged: no UTF-8 form, a
// control character (a line end would start a new command), '"' (it would end the quoted
// path) or '%' (cmd expands it even between quotes).
std::string batch_path_text(const std::filesystem::path& path, std::string_view what);

// Throws Error naming `what` when `text` is not valid UTF-8 (overlong forms, encoded
// surrogates and values past U+10FFFF included).
void check_utf8(std::string_view text, std::string_view what);

// Checks a robocopy option or exclusion, which goes into the script unquoted. Throws
// Error naming `what` when it is not UTF-8 or holds a control character or one of
// & | < > ^ %, which would make cmd run or redirect something else.
void check_batch_option(std::string_view option, std::string_view what);

// The UTF-8 text of an exclusion path, checked as an option (check_batch_option).
std::string batch_option_text(const std::filesystem::path& exclusion, std::string_view what);

}  // namespace install
