// Tests of the Linux installer's script text, on every system.
#include "install/bash_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace install {
namespace {

const std::string EXPECTED_SCRIPT =
    "#!/bin/bash\n"
    "        # Wait for main process to exit\n"
    "        sleep 2\n"
    "\n"
    "        # Copy new files\n"
    "        cp -r \"/opt/Quillhold/update_cache/targets/Quillhold-6.1\"/* \"/opt/my apps/Q/\"\n"
    "        chmod +x \"/opt/my apps/Q/main\"\n"
    "\n"
    "        # Restart application\n"
    "        \"/opt/my apps/Q/main\"\n"
    "\n"
    "        # Clean up\n"
    "        rm \"/opt/Quillhold/update_cache/targets/Quillhold-6.1/main\"\n"
    "        rm \"$0\"  # Remove this script\n"
    "        ";

// The first argument fills the `cp` source and the first `rm`, the second the copy target, `chmod`
// and restart lines.
TEST(LinuxInstaller, ScriptTextIsByteExact) {
  std::string text = update_script("/opt/Quillhold/update_cache/targets/Quillhold-6.1", "/opt/my apps/Q");
  EXPECT_EQ(text, EXPECTED_SCRIPT);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);  // 15 lines, no final line feed
  EXPECT_TRUE(text.ends_with("\n        "));
}

}  // namespace
}  // namespace install
