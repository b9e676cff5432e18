// update/entry_name.cpp: entry names read the way the unpacking system's file API reads
// them, so that a name which looks harmless in one reading cannot mean a place outside the
// release in the other.
#include "update/entry_name.h"

#include <initializer_list>

namespace update {
namespace {

bool is_separator(char c, PathFlavour flavour) {
  return c == '/' || (flavour == PathFlavour::WINDOWS && c == '\\');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Windows drops trailing dots and spaces of a name: "CON. " is CON, "..  " is "..".
std::string_view without_trailing_dots_and_spaces(std::string_view part) {
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
  return part;
}

// A name Windows takes for a device in every directory, with or without an extension:
// "nul", "COM1.txt", "Aux .log", "LPT¹".
bool is_reserved_device(std::string_view part) {
  std::string_view base = without_trailing_dots_and_spaces(part);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equals_ignoring_case(base, device)) return true;
  if (base.size() < 4 || !(equals_ignoring_case(base.substr(0, 3), "COM") ||
                           equals_ignoring_case(base.substr(0, 3), "LPT")))
    return false;
  const std::string_view number = base.substr(3);
  // A digit, or the superscripts 1, 2 and 3 in UTF-8, which Windows counts as digits here.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::string part_refusal(std::string_view part, PathFlavour flavour) {
  if (part == "..") return "path climbs with \"..\"";
  if (flavour == PathFlavour::POSIX) return "";
  if (part.find(':') != std::string_view::npos)
    return "path names a drive or a data stream (\":\")";
  if (!part.empty() && part != "." && without_trailing_dots_and_spaces(part).empty())
    return "path climbs with \"..\" (a name of dots and spaces only)";
  if (is_reserved_device(part)) return "path names the reserved device \"" + std::string(part) + "\"";
  return "";
}

}  // namespace

std::string path_refusal(std::string_view name, PathFlavour flavour) {
  if (name.empty()) return "path is empty";
  if (flavour == PathFlavour::WINDOWS && name.size() >= 2 && is_separator(name[0], flavour) &&
      is_separator(name[1], flavour))
    return "path is a UNC or device path";
  if (is_separator(name[0], flavour)) return "path is absolute";
  if (flavour == PathFlavour::WINDOWS && name.size() >= 2 && is_ascii_letter(name[0]) &&
      name[1] == ':')
    return "path names a drive";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end], flavour)) ++end;
    if (std::string why = part_refusal(name.substr(start, end - start), flavour); !why.empty())
      return why;
    start = end + 1;
  }
  return "";
}

std::string entry_refusal(EntryType type, std::string_view name, std::string_view link,
                          PathFlavour flavour) {
  if (std::string why = path_refusal(name, flavour); !why.empty()) return why;
  switch (type) {
    case EntryType::FILE:
    case EntryType::DIRECTORY:
      return "";
    case EntryType::HARDLINK:
      if (std::string why = path_refusal(link, flavour); !why.empty())
        return "hard link to a file outside the archive: " + why;
      return "";
    case EntryType::SYMLINK:
      if (std::string why = path_refusal(link, flavour); !why.empty())
        return "symbolic link pointing outside the release: " + why;
      return "";
    case EntryType::OTHER:
      break;
  }
  return "device file, FIFO or socket";
}

}  // namespace update
