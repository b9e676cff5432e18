// update/elevated_run_posix.cpp: there is no administrator prompt outside Windows.
#include "update/elevated_run.h"

#include "update/error.h"

namespace update {

void run_elevated(const std::filesystem::path& batch_file) {
  throw Error("cannot start " + batch_file.string() +
              " with administrator rights: not available on this system");
}

}  // namespace update
