// Precompiled into the service's library: JSON and the logger.
#pragma once

#include "standard.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
