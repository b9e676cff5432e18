// tests/logging/log_file_test.cpp: the log file follows its path when it is rotated away.
#include "logging/log_file.h"

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using test_support::read_file;

TEST(LogFile, AppendsToAnExistingFile) {
  test_support::ScratchDir dir;
  auto path = dir / "backup.log";
  std::ofstream(path, std::ios::binary) << "alt\n";
  logging::LogFile file(path);
  file.write("neu\n");
  EXPECT_EQ(read_file(path), "alt\nneu\n");
}

// Each way a rotation takes the file away from its path: the very next record goes to a new
// file under the path, and the old file keeps what was written before.
TEST(LogFile, NextRecordAfterARotationGoesToANewFileUnderThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> rotate;
    const char* old_file;  // where the first record is afterwards ("" when removed)
    const char* placed;    // what another program put under the path
  };
  const Case cases[] = {
      {"renamed (logrotate create)",
       [](const std::filesystem::path& p) { std::filesystem::rename(p, p.string() + ".1"); },
       ".1", ""},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, "", ""},
      {"replaced by another file",
       [](const std::filesystem::path& p) {
         std::filesystem::rename(p, p.string() + ".old");
         std::ofstream(p, std::ios::binary) << "fremd\n";
       },
       ".old", "fremd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dir;
    auto path = dir / "backup.log";
    logging::LogFile file(path);
    file.write("eins\n");
    c.rotate(path);
    file.write("zwei\n");
    file.write("drei\n");
    EXPECT_EQ(read_file(path), std::string(c.placed) + "zwei\ndrei\n");
    if (*c.old_file) {
      EXPECT_EQ(read_file(path.string() + c.old_file), "eins\n");
    }
  }
}

}  // namespace
