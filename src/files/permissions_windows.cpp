// files/permissions_windows.cpp: the rights that a file's access list gives to the groups
// that hold every user.
#include "files/permissions.h"

#include "files/long_path.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace files {
namespace {

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

}  // namespace

OthersMayRead others_may_read(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = long_path(std::filesystem::absolute(file)).wstring();
  if (::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return OthersMayRead::unknown;
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  if (dacl == nullptr) return OthersMayRead::yes;  // no access list: everyone may do anything
  for (WELL_KNOWN_SID_TYPE group : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(group, nullptr, sid, &size)) return OthersMayRead::unknown;
    TRUSTEE_W trustee{};
    ::BuildTrusteeWithSidW(&trustee, sid);
    ACCESS_MASK rights = 0;
    if (::GetEffectiveRightsFromAclW(dacl, &trustee, &rights) != ERROR_SUCCESS)
      return OthersMayRead::unknown;
    if (rights & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) return OthersMayRead::yes;
  }
  return OthersMayRead::no;
}

}  // namespace files
