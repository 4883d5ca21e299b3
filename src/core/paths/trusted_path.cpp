/*
 * Implements the trust checks with lexical path helpers that split a Windows path into its root
 * and components without touching the file system. check_trusted_security judges one object's
 * owner and DACL. verify_trusted_path_chain walks from the file up through each lexical parent: it
 * opens each object for READ_CONTROL, reads its owner and DACL, and passes them to
 * check_trusted_security, using the file mask for the first object and the directory mask for the
 * rest. The walk ends at the first refusal or when lexical_parent gives an empty string. Every
 * failure goes through refused, so each carries InvalidInstallLocation.
 */
#include "core/paths/trusted_path.hpp"

#include <fmt/format.h>

#include <string>

#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core::paths {

namespace {

// The drive-root allowance: exactly this allow entry, for DRIVE_ROOT_ALLOWED_SID.
constexpr BYTE DRIVE_ROOT_ACE_FLAGS = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Flags and mask must both match exactly. An entry for the allowed SID with other flags, or with a
// different mask that still holds a directory write right, is refused.
constexpr DWORD DRIVE_ROOT_ACE_MASK = FILE_ALL_ACCESS;

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidInstallLocation, std::move(message));
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Folds only ASCII letters; every other character must match exactly.
bool starts_with_ascii_nocase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    wchar_t a = text[i], b = prefix[i];
    if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - L'a' + L'A');
    if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - L'a' + L'A');
    if (a != b) return false;
  }
  return true;
}

// Skips one component and the separator after it, from `from`; gives the index after both.
std::size_t skip_component(std::wstring_view path, std::size_t from) {
  std::size_t i = from;
  while (i < path.size() && !is_separator(path[i])) ++i;
  if (i < path.size()) ++i;
  return i;
}

// The length of the prefix and root of a path: `\\?\C:\`, `\\?\UNC\server\share\`,
// `\\?\Volume{...}\`, `\\server\share\`, `C:\`, `\` (or the prefix alone when no root follows).
std::size_t root_length(std::wstring_view path) {
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
    const std::wstring_view rest = path.substr(4);
    if (starts_with_ascii_nocase(rest, L"UNC\\")) {
      // Skips the server and then the share after the 8-character `\\?\UNC\`. For example,
      // `\\?\UNC\srv\sh\a` goes 8 → 12 → 15, so the root is `\\?\UNC\srv\sh\`.
      return skip_component(path, skip_component(path, 8));
    }
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == L':') {
      // `\\?\C:\` has length 7; `\\?\C:` with no separator has length 6.
      return rest.size() >= 3 && is_separator(rest[2]) ? 7 : 6;
    }
    // Any other prefixed form, such as a volume name, takes its first component and separator as
    // the root.
    return skip_component(path, 4);
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    return skip_component(path, skip_component(path, 2));
  }
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':') {
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  // A path that starts with a separator but has no drive letter has only that separator as its
  // root.
  if (!path.empty() && is_separator(path[0])) return 1;
  return 0;
}

bool is_trusted_principal(PSID sid, PSID local_system, PSID administrators,
                          PSID trusted_installer) {
  return platform::same_sid(sid, local_system) || platform::same_sid(sid, administrators) ||
         platform::same_sid(sid, trusted_installer);
}

}  // namespace

// Only lengths 3 and 7 can match. The plain form accepts either separator, but the prefixed form
// needs exactly `\\?\` and a backslash, so `\\.\C:\` is not a drive root here.
bool is_drive_root(std::wstring_view path) {
  if (path.size() == 3) {
    return is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2]);
  }
  if (path.size() == 7) {
    return path.substr(0, 4) == L"\\\\?\\" && is_drive_letter(path[4]) && path[5] == L':' &&
           path[6] == L'\\';
  }
  return false;
}

std::wstring lexical_parent(std::wstring_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  // A root alone, or a root followed only by separators, has no parent; an empty result ends the
  // chain walk.
  if (end <= root) return {};
  std::size_t cut = end;
  while (cut > root && !is_separator(path[cut - 1])) --cut;
  // `cut` is at the start of the last component; drop it and the separators before it.
  while (cut > root && is_separator(path[cut - 1])) --cut;
  // When the last component follows the root directly, the cut stops at the root length, so `C:\a`
  // gives `C:\`. Trailing separators are dropped first, so `C:\a\b\` gives `C:\a`.
  return std::wstring(path.substr(0, cut));
}

result<void> check_trusted_security(PSID owner, PACL dacl, DWORD write_mask,
                                    PSID trusted_installer, std::string_view label,
                                    bool drive_root) {
  // Both SIDs are built on every call, and a failure to build either is itself a refusal.
  auto local_system = platform::create_well_known_sid(WinLocalSystemSid);
  auto administrators = platform::create_well_known_sid(WinBuiltinAdministratorsSid);
  if (!local_system) return refused(local_system.error().context("failed to create LocalSystem SID").chain());
  if (!administrators) {
    return refused(
        administrators.error().context("failed to create Builtin Administrators SID").chain());
  }

  if (owner == nullptr || !IsValidSid(owner) ||
      !is_trusted_principal(owner, local_system->get(), administrators->get(), trusted_installer)) {
    return refused(fmt::format(
        "{} is owned by an account other than SYSTEM, Administrators or TrustedInstaller", label));
  }
  // A null DACL is refused, since Windows grants everyone full access to an object that has one.
  if (dacl == nullptr) return refused(fmt::format("{} has no DACL", label));

  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl, index, &entry) || entry == nullptr) {
      return refused(fmt::format("{} has an unreadable DACL", label));
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only entries do not apply to this object itself, so only entries that take effect
    // here are judged.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      // Deny entries can only take rights away, so they never make an object untrusted.
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The callback form shares the layout of the plain one up to the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const DWORD mask = allowed->Mask;
        const DWORD dangerous = mask & write_mask;
        // An allow entry whose mask holds none of the write rights is harmless, whoever it names.
        if (dangerous == 0) continue;
        const PSID sid = &allowed->SidStart;
        const bool valid = IsValidSid(sid) != FALSE;
        if (valid && is_trusted_principal(sid, local_system->get(), administrators->get(),
                                          trusted_installer)) {
          continue;
        }
        if (valid && drive_root && write_mask == DIRECTORY_WRITE_MASK &&
            header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            header->AceFlags == DRIVE_ROOT_ACE_FLAGS && mask == DRIVE_ROOT_ACE_MASK) {
          // The SID text is parsed again for each candidate entry; if parsing fails, the entry
          // falls through to the refusal.
          auto allowed_sid = platform::sid_from_text(platform::widen(DRIVE_ROOT_ALLOWED_SID));
          if (allowed_sid && platform::same_sid(sid, allowed_sid->get())) continue;
        }
        return refused(fmt::format(
            "{} has an untrusted write ACE: ace_index={}, sid={}, type={}, flags=0x{:02X}, "
            "mask=0x{:08X}, dangerous=0x{:08X}",
            label, index, platform::sid_text(sid).value_or("<invalid SID>"), header->AceType,
            header->AceFlags, mask, dangerous));
      }
      // Object-type entries and every other type refuse the whole object.
      default:
        return refused(fmt::format("{} carries an ACE type this check cannot evaluate", label));
    }
  }
  return ok();
}

result<void> verify_trusted_path_chain(const std::filesystem::path& path) {
  namespace fs = platform::file_security;
  // Built once and used for every object along the walk.
  ORVI_TRY(auto trusted_installer, sid_from_string(TRUSTED_INSTALLER_SID));

  std::wstring current = path.native();
  bool is_file = true;
  for (;;) {
    // An embedded NUL would end the path early for the Win32 open, so the object opened would not
    // be the one named.
    if (current.find(L'\0') != std::wstring::npos) return refused("core path contains NUL");
    const std::string shown = platform::narrow(current);

    // Only the first object is a file, and it is opened without following a reparse point, so a
    // link at that path is judged itself. Every later object is a directory.
    const DWORD flags = is_file ? (FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL)
                                : platform::OPEN_DIRECTORY_AS_ITSELF;
    auto handle = platform::open_existing(current, READ_CONTROL, platform::SHARE_ALL, flags);
    if (!handle) return refused(fmt::format("core path {} could not be opened for review", shown));

    const std::string label = fmt::format("core path {}", shown);
    auto descriptor =
        fs::read_security(handle->get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    if (!descriptor || !*descriptor) {
      // A read that succeeded but gave an empty descriptor reports status 0, as does a failure
      // with no OS code.
      const std::uint32_t status = descriptor ? 0 : descriptor.error().os_code().value_or(0);
      return refused(fmt::format("{} security could not be inspected (Win32 {})", label, status));
    }
    const PSID owner = platform::descriptor_owner(descriptor->get());
    auto dacl = platform::read_descriptor_dacl(descriptor->get());
    // An absent or unreadable DACL becomes null, which check_trusted_security refuses.
    const PACL acl = dacl && dacl->present ? dacl->acl : nullptr;
    ORVI_CHECK(check_trusted_security(owner, acl, is_file ? FILE_WRITE_MASK : DIRECTORY_WRITE_MASK,
                                      trusted_installer.get(), label, is_drive_root(current)));

    // For `C:\p\bin\orvi-service.exe`, the walk checks the file, then `C:\p\bin`, `C:\p` and
    // `C:\`, then stops. Only `C:\` passes is_drive_root, so only there is the drive-root
    // allowance possible.
    std::wstring parent = lexical_parent(current);
    if (parent.empty()) return ok();
    current = std::move(parent);
    is_file = false;
  }
}

}  // namespace tolm_quarn_service_ipc::core::paths
