// update/new_file.h: a new file under a fresh random name, never an existing one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace update {

// 16 lower-case hexadecimal digits from the system's random source.
std::string random_name_part();

// Creates a new file in `dir` named `prefix`, random_part() and `suffix` (UTF-8 texts), writes `bytes` into
// it and closes it; returns its path (`dir` joined with the name). The file is created
// exclusively: when the name exists already (a file, a directory or a link, dangling ones
// too) that entry is left alone and a new name is drawn, up to 100 times. A file that
// cannot be written completely is removed again. Throws update::Error naming the file or
// the directory and the system's reason.
std::filesystem::path create_new_file(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
    std::string_view bytes, const std::function<std::string()>& random_part = random_name_part);

namespace detail {
// Creates `path` exclusively and writes `bytes`; false when something exists under that
// name. Throws update::Error on any other failure. Defined in new_file_posix.cpp and
// new_file_windows.cpp.
bool create_exclusively(const std::filesystem::path& path, std::string_view bytes);
}  // namespace detail

}  // namespace update
