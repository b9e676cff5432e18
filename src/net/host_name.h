// net/host_name.h: this machine's name as the network knows it (host_name_posix.cpp and
// host_name_windows.cpp, one interface).
#pragma once

#include <string>

namespace net {

// The machine's host name in UTF-8, as the system reports it (gethostname on POSIX, the DNS
// host name on Windows); a domain part is kept when the system has one. Throws net::Error
// (net/handle.h) naming the system's reason when the system cannot tell it. Any thread.
std::string host_name();

}  // namespace net
