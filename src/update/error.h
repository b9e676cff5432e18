// update/error.h: the failure type of the software-update client's own parts.
#pragma once

#include <stdexcept>

namespace update {

// A failure of the update client's own parts (a template that cannot be filled, a batch file
// that cannot be written or started). The message names the value, file or placeholder at
// fault.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace update
