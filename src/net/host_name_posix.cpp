// net/host_name_posix.cpp: the host name from gethostname.
#include "net/host_name.h"

#include "net/handle.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace net {

std::string host_name() {
  // POSIX allows up to HOST_NAME_MAX (255 on Linux) bytes; a name that fills the buffer
  // may lack its terminator, so one byte more is kept in reserve.
  char name[257] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    throw Error(std::string("Hostname nicht lesbar: ") + std::strerror(errno));
  return name;
}

}  // namespace net
