// app/update/record_file.h: the small JSON records of the update cache (the last update
// attempt, the version found bad, the probation), read and written the one way.
#pragma once

#include "app/time_point.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// The bytes of `file`; nullopt when there is no such file. Throws std::runtime_error
// "{file} kann nicht gelesen werden" when it exists but cannot be read.
std::optional<std::string> read_record_text(const std::filesystem::path& file);

// The record in `file` as `parse` takes it from the parsed document; nullopt when there is no
// such file. Throws std::runtime_error "{file} ist {invalid}: ..." when the file is no JSON or
// `parse` finds a member missing or of the wrong type, and as read_record_text.
template <typename Parse>
auto read_record(const std::filesystem::path& file, std::string_view invalid, Parse parse)
    -> std::optional<decltype(parse(nlohmann::json()))> {
  const std::optional<std::string> text = read_record_text(file);
  if (!text) return std::nullopt;
  try {
    return parse(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(file.string() + " ist " + std::string(invalid) + ": " +
                             error.what());
  }
}

}  // namespace app
