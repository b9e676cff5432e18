// tuf/target_info.h: what the repository says about one target file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace tuf {

// A target as listed by the targets role that delegates it.
struct TargetInfo {
  std::string path;                           // the target path, "/"-separated
  std::uint64_t length = 0;                   // exact length in bytes
  std::map<std::string, std::string> hashes;  // algorithm -> lower-case hex digest
  nlohmann::ordered_json custom;              // the "custom" value; null when absent
};

}  // namespace tuf
