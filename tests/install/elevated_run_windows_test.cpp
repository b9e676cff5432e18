// Tests for install::run_elevated on Windows. Under wine there is no consent prompt: the
// "runas" verb starts the script at once, which shows the call and the working directory;
// the prompt itself needs a real Windows.
#include "install/install.h"

#include "install/error.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(ElevatedRun, StartsTheBatchFileInTheCallersWorkingDirectory) {
  test_support::ScratchDir scratch{"quillhold-runas-"};
  fs::create_directories(scratch / "work");
  const auto script = scratch / "write_marker.bat";
  std::ofstream(script, std::ios::binary) << "@echo off\r\necho %CD%> marker.txt\r\n";
  const auto previous = fs::current_path();
  fs::current_path(scratch / "work");
  install::run_elevated(script);
  fs::current_path(previous);

  const auto marker = scratch / "work" / "marker.txt";
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::getline(std::ifstream(marker), line);
  }
  EXPECT_EQ(fs::path(line), scratch / "work");
}

TEST(ElevatedRun, MissingFileFailsNamingIt) {
  const auto missing = fs::temp_directory_path() / "quillhold-no-such-script.bat";
  try {
    install::run_elevated(missing);
    ADD_FAILURE() << "started";
  } catch (const install::Error& failure) {
    EXPECT_NE(std::string(failure.what()).find(missing.string()), std::string::npos)
        << failure.what();
  }
}

}  // namespace
