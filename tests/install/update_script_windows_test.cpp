// Runs the update script for real: windows_install writes it, cmd runs it with the robocopy
// stand-in first on PATH while a stand-in of the old service still holds main.exe, and the
// copied files, install.log, the restarted version and the script's own deletion are checked.
#include "install/install.h"
#include "support/file_text.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ended {};

// Owns a process handle.
class Process {
 public:
  explicit Process(HANDLE handle = nullptr) : m_handle(handle) {}
  Process(Process&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  // Swapping hands the handle held before to `other`, whose destructor closes it. The assignment
  // to `script` in update relies on this, so no handle is lost or closed twice.
  Process& operator=(Process&& other) noexcept {
    std::swap(m_handle, other.m_handle);
    return *this;
  }
  ~Process() {
    if (m_handle) CloseHandle(m_handle);
  }
  // True when the process has ended within `timeout`.
  bool wait(std::chrono::milliseconds timeout) const {
    // Without a handle the answer is false at once, so update reports a script that was never
    // started as a failure and doesn't wait for it.
    return m_handle && WaitForSingleObject(m_handle, static_cast<DWORD>(timeout.count())) ==
                           WAIT_OBJECT_0;
  }

 private:
  HANDLE m_handle;
};

// A file next to the test program (the build puts the stand-ins there).
fs::path beside_test(const wchar_t* name) {
  wchar_t self[4 * MAX_PATH];
  GetModuleFileNameW(nullptr, self, 4 * MAX_PATH);
  return fs::path(self).parent_path() / name;
}

// The test's environment with `changes` applied (names compared without case), as a block.
std::wstring environment_block(const std::map<std::wstring, std::wstring>& changes) {
  // The key is the upper-cased name and the value is the whole "NAME=value" entry. A change for
  // PATH therefore replaces an inherited "Path=..." and doesn't stand beside it as a second entry.
  std::map<std::wstring, std::wstring> variables;
  const auto upper = [](std::wstring name) {
    for (auto& c : name) c = static_cast<wchar_t>(towupper(c));
    return name;
  };
  wchar_t* strings = GetEnvironmentStringsW();
  // The strings lie back to back, each with its own terminator, and an empty string ends the list.
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // The search starts at index 1 because Windows keeps per-drive directories in entries such as
    // "=C:=C:\work". There the equals sign found is at index 3 and the name is "=C:", where a
    // search from 0 would give an empty name.
    const auto equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[upper(text.substr(0, equals))] = text;
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) variables[upper(name)] = name + L"=" + value;
  std::wstring block;
  // Each entry brings its own terminator; the one added on return ends the block, as
  // CreateProcessW requires.
  for (const auto& [name, entry] : variables) block += entry + L'\0';
  return block + L'\0';
}

// Starts `program` (its path alone as the command line) in `cwd`.
Process start(const fs::path& program, const fs::path& cwd, DWORD flags,
              const std::map<std::wstring, std::wstring>& changes) {
  // The quotes keep a path with a space, such as one under "Program Files", together as one
  // program name. The string is a local, writable one because CreateProcessW may change the buffer
  // it is given.
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  auto environment = environment_block(changes);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      cwd.wstring().c_str(), &startup, &info))
    throw std::runtime_error("cannot start " + program.string() + ": Windows error " +
                             std::to_string(GetLastError()));
  // Only the process handle is needed for waiting. The thread handle would otherwise stay open
  // until the test program ends.
  CloseHandle(info.hThread);
  return Process(info.hProcess);
}

using test_support::read_file;

// A file that doesn't exist yet gives an empty list, so wait_for_lines can begin polling before
// the log has been created.
std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> result;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Polls until `path` holds `count` lines or `timeout` has passed.
std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t count,
                                        std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (lines(path).size() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  // The file is read once more after the loop, so a timeout shows up as a shorter list. The
  // callers compare the content or size themselves.
  return lines(path);
}

class UpdateScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the source gets a "lib" folder. Finding lib/data.txt in the destination later proves
    // that subfolders were copied too.
    for (const auto& dir : {m_src / "lib", m_dst, m_work, m_temp, m_tools})
      fs::create_directories(m_scratch / dir);
    // Old and new version are the same program. The tests tell them apart by the version.txt
    // beside it: 6.0 in the destination, 6.1 in the source.
    fs::copy_file(beside_test(L"fake_main_windows.exe"), m_scratch / m_dst / "main.exe");
    fs::copy_file(beside_test(L"fake_main_windows.exe"), m_scratch / m_src / "main.exe");
    fs::copy_file(beside_test(L"fake_robocopy.exe"), m_scratch / m_tools / "robocopy.exe");
    write(m_dst / "version.txt", "6.0\n");
    write(m_dst / "old.txt", "stays\n");
    write(m_src / "version.txt", "6.1\n");
    write(m_src / "lib" / "data.txt", "new\n");
  }

  // The old service runs (holding main.exe) when the installer starts the script; returns
  // once the script has ended.
  void update(const std::map<std::wstring, std::wstring>& script_environment) {
    const auto log = (m_scratch / "main.log").wstring();
    auto service = start(m_scratch / m_dst / "main.exe", m_scratch / m_work, 0,
                         {{L"FAKE_MAIN_LOG", log}, {L"FAKE_MAIN_SLEEP", L"2000"}});
    // The first log line shows that the old service is up, so the script can't start before there
    // is something for it to wait for.
    ASSERT_EQ(wait_for_lines(m_scratch / "main.log", 1, 60s).size(), 1u);

    auto environment = script_environment;
    environment[L"PATH"] = (m_scratch / m_tools).wstring() + L";" + _wgetenv(L"PATH");
    environment[L"FAKE_MAIN_LOG"] = log;
    environment[L"FAKE_MAIN_SLEEP"] = L"0";
    // Declared outside the lambda because the handle must outlive windows_install, which is left
    // by an exception before the wait below.
    Process script;
    auto logger = std::make_shared<spdlog::logger>(
        "update-script-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    install::System system = install::service_system(*logger, [] { throw Ended{}; });
    // Starting the script through start() passes on the flags windows_install chose, but adds the
    // changed environment and keeps the handle to wait on.
    system.start_detached = [&](const fs::path& path, std::uint32_t flags) {
      script = start(path, m_scratch / m_work, flags, environment);
    };
    system.temp_directory = [&] { return m_scratch / m_temp; };
    install::Request request;
    request.source = m_scratch / m_src;
    request.destination = m_scratch / m_dst;
    request.options = {{"log_file_name", "install.log"}};
    try {
      install::windows_install(system, request);
      ADD_FAILURE() << "returned";
    } catch (const Ended&) {
    }
    EXPECT_TRUE(script.wait(180s)) << "the script still runs";
    EXPECT_TRUE(service.wait(10s));
  }

  // Binary mode keeps "\n" a single byte on Windows, so the files hold exactly the bytes named in
  // the tests.
  void write(const fs::path& file, std::string_view bytes) const {
    std::ofstream(m_scratch / file, std::ios::binary) << bytes;
  }

  std::string working_directory() const {
    const auto utf8 = (m_scratch / m_work).u8string();
    return std::string(utf8.begin(), utf8.end());
  }

  test_support::ScratchDir m_scratch{"quillhold-script-"};  // a stand-in still running keeps its files
  const fs::path m_src = "new";
  // The space and the umlaut put the script's quoting and its encoding to the test.
  const fs::path m_dst = fs::path(u8"Program Files") / u8"Quillhold Büro";
  const fs::path m_work = "work", m_temp = "temp", m_tools = "tools";
};

TEST_F(UpdateScript, WaitsCopiesLogsStartsTheNewVersionAndDeletesItself) {
  update({});
  // The first line comes from the service update started, the second from the one the script
  // started. That one may still be starting when the script has ended, hence the polling.
  EXPECT_EQ(wait_for_lines(m_scratch / "main.log", 2, 30s),
            (std::vector<std::string>{"6.0 " + working_directory(),
                                      "6.1 " + working_directory()}));
  EXPECT_EQ(read_file(m_scratch / m_dst / "version.txt"), "6.1\n");
  EXPECT_EQ(read_file(m_scratch / m_dst / "lib" / "data.txt"), "new\n");
  EXPECT_EQ(read_file(m_scratch / m_dst / "old.txt"), "stays\n");  // no purge
  EXPECT_TRUE(fs::is_empty(m_scratch / m_temp)) << "the script is still there";
  const auto log = read_file(m_scratch / m_dst / "install.log");
  EXPECT_NE(log.find("] installing \""), std::string::npos) << log;
  // robocopy's exit codes below 8 mean success, and 1 means that files were copied. A script that
  // took every nonzero code for a failure would not write this line.
  EXPECT_NE(log.find("robocopy ended with exit code 1: starting the new version"),
            std::string::npos)
      << log;
}

// Exit code 8 is the lowest that robocopy uses for a failed copy, so this is the boundary case.
// Both log lines must say 6.0: the installed version comes back although the update did not
// happen.
TEST_F(UpdateScript, FailedCopyIsLoggedAndTheInstalledVersionStartsAgain) {
  update({{L"FAKE_ROBOCOPY_EXIT", L"8"}});
  EXPECT_EQ(wait_for_lines(m_scratch / "main.log", 2, 30s),
            (std::vector<std::string>{"6.0 " + working_directory(),
                                      "6.0 " + working_directory()}));
  EXPECT_EQ(read_file(m_scratch / m_dst / "version.txt"), "6.0\n");
  EXPECT_TRUE(fs::is_empty(m_scratch / m_temp)) << "the script is still there";
  const auto log = read_file(m_scratch / m_dst / "install.log");
  EXPECT_NE(log.find("robocopy failed with exit code 8: starting the installed version again"),
            std::string::npos)
      << log;
}

}  // namespace
