// update/elevated_run.h: starting a batch file with administrator rights.
#pragma once

#include <filesystem>

namespace update {

// Starts `batch_file` with administrator rights, in the calling process's working directory,
// and returns as soon as it has been started, without waiting for it. On Windows this goes
// through the shell's "runas" verb (ShellExecuteExW), which shows the user the system's
// consent prompt and blocks until it is answered. Throws update::Error naming the file when
// the script was not started: the prompt declined, no such file, or no Windows at all (the
// POSIX build has no administrator prompt).
void run_elevated(const std::filesystem::path& batch_file);

}  // namespace update
