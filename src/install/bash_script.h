// install/bash_script.h: the text of the Linux installer's script "update_and_restart.sh",
// and the directory texts it can hold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace install {

// The text of "update_and_restart.sh", byte for byte: 15 lines separated by line feeds,
// the last one eight blanks with no line feed after it. The two directory texts are put in
// as they are, between the script's double quotes; check_script_path says which are safe.
// Pure.
std::string update_script(std::string_view src_dir, std::string_view dst_dir);

// Throws Error naming the path when its text, put between double quotes in the script,
// could change what the script runs: a double quote, "$", a backquote, a backslash, a line
// feed or carriage return, a leading "-" (which cp and rm would read as options), or no text
// at all (the script would copy into "/").
void check_script_path(std::string_view what, const std::filesystem::path& path);

}  // namespace install
