// tuf/canonical_json.h: the canonical text of a document, the bytes that signatures cover.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tuf {

// The OLPC canonical form of `value`: no white space, object members sorted by the bytes of
// their names, strings with only '"' and '\' escaped, integers in decimal. Throws tuf::Error
// for a floating-point number, which the form cannot represent.
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace tuf
