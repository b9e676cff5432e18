// update/error.h: the failure type of the software-update client.
#pragma once

#include <stdexcept>

namespace update {

// A failed check, download or unpack; the message names the release, file or entry at
// fault. Causes from the TUF client travel nested (std::throw_with_nested).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace update
