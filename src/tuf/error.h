// tuf/error.h: the one exception type of the update client.
#pragma once

#include <stdexcept>

namespace tuf {

// Every failure of the update client: a refused or malformed metadata file, a failed
// download, a local file that cannot be written. The message names the role, file, key or
// URL at fault; a lower-level cause is attached with std::throw_with_nested.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tuf
