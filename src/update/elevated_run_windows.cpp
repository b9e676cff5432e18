// update/elevated_run_windows.cpp: the shell's "runas" verb.
#include "update/elevated_run.h"

#include "update/error.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace update {

namespace {

// COM for the calling thread while the shell call runs: ShellExecuteExW may hand the request
// to shell extensions, which need it. A thread that has COM already keeps it as it is.
class ComScope {
 public:
  ComScope()
      : m_initialised(SUCCEEDED(
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (m_initialised) CoUninitialize();
  }

 private:
  bool m_initialised;
};

}  // namespace

void run_elevated(const std::filesystem::path& batch_file) {
  const std::wstring file = batch_file.wstring();
  // An elevated cmd starts in the system directory unless told otherwise; the script must
  // start the new version where the service ran.
  const std::wstring directory = std::filesystem::current_path().wstring();
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    throw Error("cannot start " + batch_file.string() + " with administrator rights: " +
                (error == ERROR_CANCELLED ? std::string("the consent prompt was declined")
                                          : "Windows error " + std::to_string(error)));
  }
}

}  // namespace update
