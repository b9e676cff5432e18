// app/settings.h: the application's identity and platform flags.
#pragma once

#include <string_view>

namespace app {

inline constexpr std::string_view APP_NAME = "Quillhold";
inline constexpr std::string_view APP_VERSION = "6.0";

// The platform flags, fixed when the program is built for one system.
#if defined(_WIN32)
inline constexpr bool ON_LINUX = false, ON_WINDOWS = true, ON_MAC = false;
#elif defined(__APPLE__)
inline constexpr bool ON_LINUX = false, ON_WINDOWS = false, ON_MAC = true;
#else
inline constexpr bool ON_LINUX = true, ON_WINDOWS = false, ON_MAC = false;
#endif

}  // namespace app
