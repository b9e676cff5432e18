// Precompiled into the TUF client's library: JSON, libcurl and OpenSSL.
#pragma once

#include "standard.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
