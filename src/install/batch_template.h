// install/batch_template.h: filling a text template's {name} placeholders.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace install {

// Values for a template, by placeholder name.
using TemplateValues = std::map<std::string, std::string, std::less<>>;

// Fills `text` in one pass from left to right: each placeholder, a name between braces such
// as {dst_dir}, becomes the value of that name; "{{" stands for "{" and "}}" for "}". Values
// that no placeholder names are ignored; inserted values are not searched for placeholders
// again. Throws Error naming the placeholder, or the brace and its offset, when a
// placeholder has no value ("{}" included) or a single brace opens or closes none.
std::string fill_template(std::string_view text, const TemplateValues& values);

}  // namespace install
