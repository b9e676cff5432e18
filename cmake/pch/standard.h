// The standard headers most of our sources include, precompiled into the bigger targets
// (cmake/precompiled_headers.cmake). The other headers of this folder include this one.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
