// tuf/strict_json.h: parsing of untrusted JSON bytes into a document.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tuf {

// Parses `bytes` as one JSON value. Refuses invalid text, an object with a repeated member
// name (two readers could disagree on its value) and nesting deeper than 64 levels.
// Throws tuf::Error naming `what` (a file or role name).
nlohmann::ordered_json parse_strict_json(std::string_view bytes, const std::string& what);

}  // namespace tuf
