// install/error.h: the failure type of the installers.
#pragma once

#include <stdexcept>

namespace install {

// An installation refused or stopped before the script runs: a directory text, option or
// template that cannot go into the script as written, a script that cannot be written. The
// message names what is at fault.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace install
