/*
 * Proves that a client declaring a Windows SID owns a credential: the hex token it sends must
 * equal the bytes of a token file in its application data directory, and that directory and file
 * must have the expected owner and access rules. authenticate_owner runs the checks in order,
 * rejecting a non-Windows identity, a malformed token or an invalid SID before touching the file
 * system. The directory path must be on a local fixed lettered drive; it is opened without
 * following a final link, then canonicalized and reopened, so its owner is checked on the resolved
 * path. The token file is opened once, and that handle serves the type, size, DACL and content
 * checks.
 */
#include "core/owner_auth.hpp"

#include <optional>

#include "core/bytes_equal.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/path_components.hpp"
#include "management/owner_key.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

namespace security = platform::file_security;

Error unauthorized(std::string_view message) {
  return Error::service(ServiceErrorCode::UnauthorizedOwner, std::string(message));
}

// Both cases are accepted: 'c' and 'C' each give 12; any other character gives nothing.
std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The text must be exactly twice OWNER_TOKEN_LENGTH characters, two hex digits per byte with the
// high digit first, so "0aFF" would give the bytes 0x0A and 0xFF; one bad character rejects the
// whole token.
std::optional<OwnerTokenBytes> decode_token(const std::optional<std::string>& token) {
  if (!token || token->size() != OWNER_TOKEN_LENGTH * 2) return std::nullopt;
  OwnerTokenBytes bytes{};
  for (std::size_t i = 0; i < OWNER_TOKEN_LENGTH; ++i) {
    const auto high = hex_value((*token)[2 * i]);
    const auto low = hex_value((*token)[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return bytes;
}

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// `X:\...`, `X:/...` or `\\?\X:\...`: a path on a lettered volume of this machine. UNC and
// device paths, other verbatim forms and relative paths are not.
bool is_drive_letter_path(std::wstring_view path) {
  // "C:\x" and "c:/x" pass the first test and "\\?\C:\x" the second; "C:x" (relative to the
  // drive), "\\server\share" and "\\?\C:/x" pass neither.
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' &&
      (path[2] == L'\\' || path[2] == L'/')) {
    return true;
  }
  return path.size() >= 7 && path.substr(0, 4) == L"\\\\?\\" && is_ascii_letter(path[4]) &&
         path[5] == L':' && path[6] == L'\\';
}

// The last component of a drive-letter path names a device (`C:\x\NUL`, `C:\x\com1.txt`): opening
// it would open that device, not a directory.
bool names_a_device(std::wstring_view path) {
  // Only the last component is checked, and only when its kind is normal.
  const auto components = runtime_generation::path_components<wchar_t>(path);
  return !components.empty() &&
         components.back().kind == runtime_generation::ComponentKind::normal &&
         runtime_generation::is_reserved_device_name<wchar_t>(components.back().text);
}

struct WellKnownPrincipals {
  platform::sid_buffer local_system;
  platform::sid_buffer administrators;
};

// A failure to build either SID is reported as unauthorized, like every other failure in this
// file.
result<WellKnownPrincipals> well_known_principals() {
  auto local_system = platform::create_well_known_sid(WinLocalSystemSid);
  auto administrators = platform::create_well_known_sid(WinBuiltinAdministratorsSid);
  if (!local_system || !administrators) {
    return unauthorized("owner credential security could not be inspected");
  }
  return WellKnownPrincipals{*local_system, *administrators};
}

// ReadFile may return fewer bytes than asked, so reading loops until the buffer is full; a read of
// zero bytes means end of file and fails. The file's size has already been checked to be exactly
// the token length.
result<void> read_exactly(HANDLE file, OwnerTokenBytes& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD read = 0;
    if (!ReadFile(file, out.data() + got, static_cast<DWORD>(out.size() - got), &read, nullptr)) {
      return owner_token_read_error(Error::os(GetLastError()));
    }
    if (read == 0) return owner_token_read_error(Error::msg("end of file before 32 bytes"));
    got += read;
  }
  return ok();
}

}  // namespace

// Files are opened with FILE_FLAG_OPEN_REPARSE_POINT so a link is opened as itself and then
// refused by check_credential_file_type; a NUL is refused first because it would cut the path
// short.
result<platform::unique_hfile> open_credential_path(const std::filesystem::path& path,
                                                    bool is_directory, DWORD desired_access) {
  const std::wstring& native = path.native();
  if (native.find(L'\0') != std::wstring::npos) {
    return unauthorized("owner credential path contains NUL");
  }
  const DWORD flags = is_directory ? platform::OPEN_DIRECTORY_AS_ITSELF
                                   : FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
  auto handle = security::open_client_path(native, desired_access, flags);
  if (!handle) return unauthorized("owner credential path could not be opened");
  return std::move(*handle);
}

// A directory only has to be a directory and no reparse point. A file must also be of disk type
// and exactly OWNER_TOKEN_LENGTH bytes, with both 32-bit halves of its size checked, so a file of
// 4 GiB plus that length fails on the high half.
result<void> check_credential_file_type(HANDLE object, bool is_directory) {
  auto kind = security::query_file_kind(object);
  if (!kind) return unauthorized("owner credential metadata is unavailable");
  if (kind->is_reparse_point() || kind->is_directory() != is_directory) {
    return unauthorized("owner credential path has an invalid file type");
  }
  if (is_directory) return ok();
  auto type = platform::file_type(object);
  if (!type || *type != FILE_TYPE_DISK) {
    return unauthorized("owner credential path has an invalid file type");
  }
  auto info = platform::file_information(object);
  if (!info) return unauthorized("owner credential metadata is unavailable");
  if (info->nFileSizeHigh != 0 || info->nFileSizeLow != OWNER_TOKEN_LENGTH) {
    return unauthorized("owner token file has an invalid size");
  }
  return ok();
}

// Only the owner is compared; this check does not read the DACL.
result<void> check_credential_owner(HANDLE object, PSID sid) {
  auto descriptor = security::read_security(object, OWNER_SECURITY_INFORMATION);
  if (!descriptor || !*descriptor) {
    return unauthorized("owner credential security could not be inspected");
  }
  const PSID owner = platform::descriptor_owner(descriptor->get());
  if (owner == nullptr || !EqualSid(owner, sid)) {
    return unauthorized("owner credential path has an unexpected owner");
  }
  return ok();
}

// Passes only when the owner is the declared SID, the DACL is present, non-null and protected from
// inheritance, and every entry is an allow entry granting at least the full token access to the
// declared SID, LocalSystem or Administrators, with each of these three present. An extra entry
// for another group, a deny entry or a read-only entry fails.
result<void> check_owner_token_dacl(HANDLE object, PSID sid) {
  auto descriptor =
      security::read_security(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!descriptor || !*descriptor) {
    return unauthorized("owner credential security could not be inspected");
  }
  const PSID owner = platform::descriptor_owner(descriptor->get());
  if (owner == nullptr || !EqualSid(owner, sid)) {
    return unauthorized("owner token file has an unexpected owner");
  }
  auto dacl = platform::read_descriptor_dacl(descriptor->get());
  // A NULL DACL (present without a list) admits everyone.
  if (!dacl || !dacl->present || dacl->acl == nullptr) {
    return unauthorized("owner token file has no restrictive DACL");
  }
  auto control = platform::descriptor_control(descriptor->get());
  if (!control || (*control & SE_DACL_PROTECTED) == 0) {
    return unauthorized("owner token DACL is not protected");
  }
  // An empty DACL grants no one access and fails as lacking the required principals.
  if (dacl->acl->AceCount == 0) return unauthorized("owner token DACL is missing a required principal");
  ORVI_TRY(auto principals, well_known_principals());

  bool owner_present = false, local_system_present = false, administrators_present = false;
  for (DWORD index = 0; index < dacl->acl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl->acl, index, &entry) || entry == nullptr) {
      return unauthorized("owner token DACL could not be inspected");
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return unauthorized("owner token DACL contains an unexpected ACE");
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // Rights beyond the full token access are allowed; lacking any of them fails.
    if ((allowed->Mask & OWNER_TOKEN_FULL_ACCESS) != OWNER_TOKEN_FULL_ACCESS) {
      return unauthorized("owner token DACL contains an unexpected ACE");
    }
    // The SID of an allow entry starts at SidStart inside the entry and is validated before any
    // comparison.
    const PSID entry_sid = &allowed->SidStart;
    if (!IsValidSid(entry_sid)) return unauthorized("owner token DACL contains an invalid SID");
    // The declared SID is matched first: a declared LocalSystem or Administrators never marks
    // the well-known principal itself, so it cannot pass.
    if (EqualSid(entry_sid, sid)) {
      owner_present = true;
    } else if (EqualSid(entry_sid, principals.local_system.get())) {
      local_system_present = true;
    } else if (EqualSid(entry_sid, principals.administrators.get())) {
      administrators_present = true;
    } else {
      return unauthorized("owner token DACL grants access to another SID");
    }
  }
  if (!owner_present || !local_system_present || !administrators_present) {
    return unauthorized("owner token DACL is missing a required principal");
  }
  return ok();
}

bool token_bytes_equal(const OwnerTokenBytes& a, const OwnerTokenBytes& b) {
  return bytes_equal_in_full(a, b);
}

// The underlying read error is discarded, so callers always see one fixed message.
Error owner_token_read_error(const Error&) { return unauthorized("owner token file could not be read"); }

result<AuthenticatedOwner> authenticate_owner(const OwnerCredentials& credentials) {
  // 1. Only a Windows identity can be proven here.
  const auto* identity = std::get_if<WindowsIdentity>(&credentials.identity);
  if (identity == nullptr) return unauthorized("owner identity does not match the Windows transport");

  // 2. The expected token bytes.
  const auto expected = decode_token(credentials.token);
  if (!expected) return unauthorized("owner token is missing or malformed");

  // 3. The binary SID that every comparison below uses. A NUL would cut the text short, and the
  // SID converted would not be the one the owner key is made from.
  if (platform::contains_nul(identity->sid)) return unauthorized("declared Windows SID is invalid");
  // The widened text is converted to a binary SID; a failed conversion and an invalid result are
  // both refused.
  auto sid = platform::sid_from_text(platform::widen(identity->sid));
  if (!sid || !IsValidSid(sid->get())) return unauthorized("declared Windows SID is invalid");

  // 4. The directory's own metadata, a final link examined as itself. Only a drive-letter path
  // is opened at all.
  const std::wstring app_data_dir = platform::widen(credentials.app_data_dir);
  // Nor a device, nor a drive that is not local and fixed (a mapped share would be authenticated
  // to by the open itself).
  if (!is_drive_letter_path(app_data_dir) || app_data_dir.find(L'\0') != std::wstring::npos ||
      names_a_device(app_data_dir) || !platform::drive_is_local_fixed(app_data_dir)) {
    return unauthorized("application data root is unavailable");
  }
  std::optional<security::file_kind> kind;
  {
    // The handle lives only in this block and closes once its kind has been queried.
    auto object = security::open_client_path(app_data_dir, FILE_READ_ATTRIBUTES,
                                             platform::OPEN_DIRECTORY_AS_ITSELF);
    if (!object) return unauthorized("application data root is unavailable");
    auto queried = security::query_file_kind(object->get());
    if (!queried) return unauthorized("application data root is unavailable");
    kind = *queried;
  }

  // 5. A directory, and no symbolic link or junction; other reparse-point directories pass.
  if (!kind->is_directory() ||
      (kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag))) {
    return unauthorized("application data root is not an ordinary directory");
  }

  // 6. Canonical form, links above the directory resolved.
  std::wstring canonical;
  {
    // Without FILE_FLAG_OPEN_REPARSE_POINT links are followed, so final_path gives the resolved
    // location, which is checked for a local fixed volume again because it may lie on another
    // volume.
    auto followed = security::open_client_path(app_data_dir, FILE_READ_ATTRIBUTES,
                                               FILE_FLAG_BACKUP_SEMANTICS);
    if (!followed) return unauthorized("application data root could not be canonicalized");
    auto final_path = platform::final_path(followed->get());
    if (!final_path) return unauthorized("application data root could not be canonicalized");
    canonical = std::move(*final_path);
  }
  if (!platform::volume_is_local_fixed(canonical)) return unauthorized("application data root is unavailable");
  const std::filesystem::path app_data_root(canonical);

  // 7. The canonical directory, owned by the declared user; held open until the end.
  ORVI_TRY(auto directory,
           open_credential_path(app_data_root, true, READ_CONTROL | FILE_READ_ATTRIBUTES));
  ORVI_CHECK(check_credential_file_type(directory.get(), true));
  ORVI_CHECK(check_credential_owner(directory.get(), sid->get()));

  // 8-11. One handle of the token file for its kind, its security and its bytes.
  ORVI_TRY(auto token_file, open_credential_path(app_data_root / OWNER_TOKEN_FILE_NAME, false,
                                                 GENERIC_READ | READ_CONTROL));
  ORVI_CHECK(check_credential_file_type(token_file.get(), false));
  ORVI_CHECK(check_owner_token_dacl(token_file.get(), sid->get()));
  OwnerTokenBytes stored{};
  ORVI_CHECK(read_exactly(token_file.get(), stored));

  // 12.
  if (!token_bytes_equal(stored, *expected)) return unauthorized("owner token does not match");

  // 13.
  return AuthenticatedOwner{management::owner_key(credentials.identity), app_data_root,
                            identity->sid};
}

}  // namespace tolm_quarn_service_ipc::core
