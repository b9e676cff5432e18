// files/permissions_windows.cpp: the rights that a file's access list gives to the groups
// that hold every user, and who owns and may change a file.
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

// The rights that change an object: its data, its attributes, its access list, its owner,
// its existence, and a directory's entries.
constexpr ACCESS_MASK CHANGES = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// NT SERVICE\TrustedInstaller, which owns the system's own files.
constexpr const wchar_t* TRUSTED_INSTALLER =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool trusted(PSID sid) {
  if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(sid, WinLocalSystemSid))
    return true;
  PSID installer = nullptr;
  if (!::ConvertStringSidToSidW(TRUSTED_INSTALLER, &installer)) return false;
  std::unique_ptr<void, LocalFreer> owned(installer);
  return ::EqualSid(sid, installer) != 0;
}

std::wstring name_of(const std::filesystem::path& path) {
  return long_path(std::filesystem::absolute(path)).wstring();
}

}  // namespace

OthersAccess others_access(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(name_of(file).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  if (dacl == nullptr) return {true, true, true, true};  // no access list: anyone may do anything
  OthersAccess access{true};
  for (WELL_KNOWN_SID_TYPE group : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(group, nullptr, sid, &size)) return {};
    TRUSTEE_W trustee{};
    ::BuildTrusteeWithSidW(&trustee, sid);
    ACCESS_MASK rights = 0;
    if (::GetEffectiveRightsFromAclW(dacl, &trustee, &rights) != ERROR_SUCCESS) return {};
    if (rights & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) access.read = true;
    if (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL))
      access.write = true;
  }
  return access;
}

Writers writers(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(name_of(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return Writers::unknown;
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  // An owner may always change the access list: it must be one of the trusted.
  if (owner == nullptr || !trusted(owner)) return Writers::foreign_owner;
  if (dacl == nullptr) return Writers::others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return Writers::unknown;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries that only pass down to what a directory will hold do not apply to it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & CHANGES) && !trusted(reinterpret_cast<PSID>(&allowed->SidStart)))
      return Writers::others;
  }
  return Writers::owner_only;
}

}  // namespace files
