// install/bash_script.cpp: the text of "update_and_restart.sh" and the checks on what goes
// into it.
#include "install/bash_script.h"

#include "install/error.h"
#include "text/notation.h"

namespace install {

// Both texts go in unescaped, so linux_install passes each through check_script_path first. The
// shebang line alone has no indent, because "#!" counts only as the file's first two bytes.
std::string update_script(std::string_view src_dir, std::string_view dst_dir) {
  const std::string src(src_dir), dst(dst_dir), indent(8, ' ');
  std::string text = "#!/bin/bash\n";
  text += indent + "# Wait for main process to exit\n";
  text += indent + "sleep 2\n";
  text += "\n";
  text += indent + "# Copy new files\n";
  text += indent + "cp -r \"" + src + "\"/* \"" + dst + "/\"\n";
  text += indent + "chmod +x \"" + dst + "/main\"\n";
  text += "\n";
  text += indent + "# Restart application\n";
  // Runs in the foreground, so the clean-up lines below wait until the new version exits.
  text += indent + "\"" + dst + "/main\"\n";
  text += "\n";
  text += indent + "# Clean up\n";
  text += indent + "rm \"" + src + "/main\"\n";
  text += indent + "rm \"$0\"  # Remove this script\n";
  text += indent;
  return text;
}

void check_script_path(std::string_view what, const std::filesystem::path& path) {
  const std::string text = path.string();
  const char* reason = nullptr;
  // Tested first because front() below needs a text that is not empty.
  if (text.empty())
    reason = "is empty (the script would work on the root directory)";
  else if (text.find_first_of("\"$`\\\n\r") != std::string::npos)
    reason = "holds a double quote, \"$\", a backquote, a backslash or a line end";
  else if (text.front() == '-')
    reason = "starts with \"-\", which cp and rm would read as an option";
  if (reason)
    throw Error(std::string(what) + " " + text::to_notation(text) + " " + reason +
                "; it cannot go into the update script");
}

}  // namespace install
