// Precompiled into the test programs: GoogleTest and the libraries most tests include.
#pragma once

#include "standard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
