/*
 * Finds the service root, derives every service path from it, and secures the tree under it. The
 * root is normally the ProgramData known folder joined with the service directory name. Only when
 * that folder cannot be resolved is the root taken from the registered service, and only after its
 * security, type, account, command line, layout, final path and path chain all pass. The first
 * root that resolves is stored in a process-wide atomic and reused by later calls. Securing walks
 * the root, users and bin directories, then two files; each owner's directory sits below users.
 */
#include "core/paths/service_paths.hpp"

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/trusted_path.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"

namespace tolm_quarn_service_ipc::core::paths {

namespace fs = platform::file_security;
using platform::path_text;

namespace {

// The root of this process. Written once, by the first resolution that succeeds, and never
// freed or changed afterwards, so readers need no lock once it is set.
std::atomic<const std::filesystem::path*> SERVICE_ROOT{nullptr};

// With migrate_owner set, each directory keeps a LocalSystem owner, takes over a Builtin
// Administrators owner and refuses any other.
constexpr PrivateDirectoryOptions SERVICE_DIRECTORY_OPTIONS{.migrate_owner = true,
                                                            .reclaim_empty = true};

// Folds only A to Z, so letters outside ASCII must match code unit for code unit.
wchar_t ascii_lower(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool equals_ascii_nocase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive or share prefix with its root separator: `C:\`, `\\server\share`, and after `\\?\` or
// `\\.\` a drive with its separator, a share or a volume. `C:x` and `\x` depend on the current
// drive or directory and are not absolute.
bool is_absolute_path(std::wstring_view path) {
  const auto drive_with_root = [](std::wstring_view p) {
    return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
           p[1] == L':' && is_separator(p[2]);
  };
  // Worked cases: `C:\x` passes at once. `\\server\share` passes because its third character is no
  // separator. `\\?\C:\x` passes through the drive check on `C:\x`, but `\\?\C:` fails it for want
  // of a root separator. `\\.\pipe\x` passes as a device path. `\\?\` alone fails, and so does
  // `\x`. Drive letters are ASCII only.
  if (drive_with_root(path)) return true;
  if (path.size() < 3 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
    const std::wstring_view rest = path.substr(4);
    if (rest.size() >= 2 && rest[1] == L':') return drive_with_root(rest);
    return !rest.empty() && !is_separator(rest[0]);
  }
  return !is_separator(path[2]);
}

// The last component, ignoring trailing separators; empty for a root.
std::wstring_view last_component(std::wstring_view path) {
  // Example: `C:\a\b\` skips the trailing separator and yields `b`; `C:\a` yields `a`.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

// Splits on both separators and tests every piece, including the empty one after a trailing
// separator. Only an exact `..` counts, so `C:\a\..\b` is caught while `...` and `.` are not.
bool has_parent_component(std::wstring_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == L"..") return true;
    start = end + 1;
  }
  return false;
}

std::string service_label(std::wstring_view service_name) {
  return fmt::format("registered service {}", platform::narrow(service_name));
}

// Refusals of the registration's security carry InvalidInstallLocation; the layout and type
// failures below are plain messages.
Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidInstallLocation, std::move(message));
}

// QueryServiceConfigW into a buffer of the size it asks for.
result<std::vector<std::uint64_t>> query_service_config(SC_HANDLE service) {
  // The first call only asks for the size; any error other than ERROR_INSUFFICIENT_BUFFER is
  // returned. The buffer is rounded up to whole 8-byte elements plus one spare: a need of 13 bytes
  // gives (13 + 7) / 8 + 1 = 3 elements, which is 24 bytes.
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, nullptr, 0, &needed)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return platform::os_error(error);
  }
  // 8-byte elements keep the structure's pointers aligned.
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) +
                                    1);
  if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                           static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
    return platform::last_os_error();
  }
  return buffer;
}

// Accepts exactly `LocalSystem` or `NT AUTHORITY\System`, in any ASCII case; a null account name
// fails.
bool is_local_system_account(const wchar_t* account) {
  if (account == nullptr) return false;
  const std::wstring_view name(account);
  return equals_ascii_nocase(name, L"localsystem") ||
         equals_ascii_nocase(name, L"nt authority\\system");
}

}  // namespace

// The path is kept only when the status reports success. A returned buffer is freed either way, so
// the outcome holds no Windows memory.
KnownFolderOutcome query_program_data_folder() {
  PWSTR raw = nullptr;
  const HRESULT status = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw);
  KnownFolderOutcome outcome{.status = status, .path = std::nullopt};
  if (raw != nullptr) {
    if (SUCCEEDED(status)) outcome.path = std::wstring(raw);
    // The buffer is the caller's on every outcome, a failure included.
    CoTaskMemFree(raw);
  }
  return outcome;
}

// Checks only the status, the presence of a path and its absolute form; the folder is not opened
// here, and the result is the folder joined with SERVICE_DIRECTORY_NAME.
result<std::filesystem::path> program_data_root(const KnownFolderOutcome& program_data) {
  if (FAILED(program_data.status)) {
    return Error::msg(
        fmt::format("SHGetKnownFolderPath(FOLDERID_ProgramData) failed with HRESULT 0x{:08X}",
                    static_cast<std::uint32_t>(program_data.status)));
  }
  if (!program_data.path) {
    return Error::msg("SHGetKnownFolderPath(FOLDERID_ProgramData) returned no path");
  }
  const std::filesystem::path folder(*program_data.path);
  if (!is_absolute_path(folder.native())) {
    return Error::msg("SHGetKnownFolderPath(FOLDERID_ProgramData) returned a non-absolute path");
  }
  return folder / SERVICE_DIRECTORY_NAME;
}

result<std::filesystem::path> registered_service_executable(std::wstring_view command_line) {
  // An empty line is refused before parsing, because CommandLineToArgvW would otherwise return the
  // current process's own path. The copy below gives the call a terminated string. Quoting follows
  // that function: `"C:\Program Files\x.exe"` is one argument, while adding ` -a` makes two and is
  // refused.
  if (command_line.empty() || command_line.find(L'\0') != std::wstring_view::npos) {
    return Error::msg("registered service command is empty or contains NUL");
  }
  const std::wstring terminated(command_line);
  int count = 0;
  platform::unique_local_ptr<LPWSTR> arguments(CommandLineToArgvW(terminated.c_str(), &count));
  if (!arguments) return platform::last_os_error();
  // Anything after the executable would reach the service as its own arguments.
  if (count != 1) {
    return Error::msg("registered service command must name only the installed executable");
  }
  return std::filesystem::path(arguments.get()[0]);
}

// Works on the text alone, and nothing is opened. The name must be SERVICE_EXECUTABLE_NAME inside
// BIN_DIRECTORY_NAME inside SERVICE_DIRECTORY_NAME, each compared in ASCII case, and the root
// returned is the executable's grandparent. A `..` anywhere is refused first, so the lexical
// parents cannot climb elsewhere.
result<std::filesystem::path> registered_service_root(const std::filesystem::path& executable) {
  const auto layout_error = [&] {
    return Error::msg(fmt::format("registered executable {} does not use the installed {}/bin layout",
                                  path_text(executable),
                                  platform::narrow(SERVICE_DIRECTORY_NAME)));
  };
  const std::wstring_view path = executable.native();
  if (!is_absolute_path(path) || has_parent_component(path)) return layout_error();
  const std::wstring bin = lexical_parent(path);
  const std::wstring root = lexical_parent(bin);
  // The root is a directory with a name: not a drive or a share, whose names are no directories.
  if (lexical_parent(root).empty() ||
      !equals_ascii_nocase(last_component(path), SERVICE_EXECUTABLE_NAME) ||
      !equals_ascii_nocase(last_component(bin), BIN_DIRECTORY_NAME) ||
      !equals_ascii_nocase(last_component(root), SERVICE_DIRECTORY_NAME)) {
    return layout_error();
  }
  return root;
}

// Rejects the registration unless only trusted parties can change it. It then accepts the
// executable only if the registered text and the file's final path both fit the installed layout,
// the file is neither a directory nor a name-surrogate link, and the chain to it passes
// verify_trusted_path_chain. The root returned is the one derived from the final path.
result<std::filesystem::path> registered_root_of_service(std::wstring_view service_name) {
  const std::wstring name(service_name);
  const std::string label = service_label(service_name);

  platform::unique_schandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return platform::last_os_error();
  platform::unique_schandle service(
      OpenServiceW(manager.get(), name.c_str(), READ_CONTROL | SERVICE_QUERY_CONFIG));
  if (!service) return platform::last_os_error();

  // Whoever may change the registration decides which executable runs as LocalSystem, and so
  // which root the service would trust.
  auto descriptor = fs::read_service_security(service.get(), service_name,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  // A descriptor without the owner that was asked for cannot be inspected either.
  if (!descriptor || !*descriptor || platform::descriptor_owner(descriptor->get()) == nullptr) {
    // Status 0 means the read succeeded but produced no descriptor, or one with no owner.
    const std::uint32_t status = descriptor ? 0 : descriptor.error().os_code().value_or(0);
    return refused(fmt::format("{} security could not be inspected (Win32 {})", label, status));
  }
  ORVI_TRY(auto trusted_installer, sid_from_string(TRUSTED_INSTALLER_SID));
  const PSID owner = platform::descriptor_owner(descriptor->get());
  auto dacl = platform::read_descriptor_dacl(descriptor->get());
  // An absent DACL reaches the check as null; the check decides what null means.
  const PACL acl = dacl && dacl->present ? dacl->acl : nullptr;
  ORVI_CHECK(check_trusted_security(owner, acl, SERVICE_WRITE_MASK, trusted_installer.get(), label,
                                    false));

  ORVI_TRY(const auto config_buffer, query_service_config(service.get()));
  // `config` and its strings point into config_buffer, which stays alive until the function
  // returns.
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config_buffer.data());
  // An exact compare: a type with any other bit set, such as an interactive flag, is refused.
  if (config->dwServiceType != SERVICE_WIN32_OWN_PROCESS ||
      !is_local_system_account(config->lpServiceStartName)) {
    return Error::msg("registered service is not an own-process LocalSystem service");
  }

  ORVI_TRY(const std::filesystem::path executable,
           registered_service_executable(config->lpBinaryPathName != nullptr
                                             ? std::wstring_view(config->lpBinaryPathName)
                                             : std::wstring_view()));
  // The registered text is checked before any file is opened, so a name outside the layout never
  // leads to an open.
  ORVI_CHECK(registered_service_root(executable));

  // Links are followed here on purpose: the root is where the executable really lives, and the
  // chain check below then covers that real location.
  ORVI_TRY(auto file, platform::open_existing(executable.native(), FILE_READ_ATTRIBUTES,
                                              platform::SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS));
  ORVI_TRY(const std::wstring canonical_text, platform::final_path(file.get()));
  const std::filesystem::path canonical(canonical_text);
  // The final path is checked against the layout again, and its root, not the registered one, is
  // returned.
  ORVI_TRY(std::filesystem::path root, registered_service_root(canonical));

  const auto kind = fs::query_file_kind(file.get());
  // Only name-surrogate reparse points, the link kinds, are refused; other reparse tags pass.
  if (!kind || kind->is_directory() ||
      (kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag))) {
    return Error::msg("registered service executable is not an ordinary file");
  }
  // The handle is needed only for the final path and the kind, so it is closed before the chain
  // check.
  file.reset();

  ORVI_CHECK(verify_trusted_path_chain(canonical));
  return root;
}

// Both errors are reported only when both sources fail. A fallback root carries the ProgramData
// error so that the caller can warn about it.
result<ResolvedRoot> resolve_service_root(const KnownFolderOutcome& program_data,
                                          std::wstring_view service_name) {
  auto from_program_data = program_data_root(program_data);
  if (from_program_data) return ResolvedRoot{std::move(*from_program_data), std::nullopt};

  // The registration is looked at only when ProgramData cannot be resolved.
  auto from_registration = registered_root_of_service(service_name);
  if (!from_registration) {
    return Error::msg(fmt::format(
        "failed to resolve ProgramData: {}; no trusted installed service directory: {}",
        from_program_data.error(), from_registration.error()));
  }
  return ResolvedRoot{std::move(*from_registration), std::move(from_program_data).error()};
}

// Pure path arithmetic; nothing is created or checked. With SERVICE_DIRECTORY_NAME `S`, runtime
// holds `S.owner.lock`, `S.pid` and `S.core.json`, while the legacy desired state file sits
// directly in the root.
ServicePaths service_paths_for(const std::filesystem::path& root) {
  ServicePaths paths;
  paths.runtime_dir = root / RUNTIME_DIRECTORY_NAME;
  paths.legacy_desired_state_file = desired_state_file_path(root);
  paths.pipe_name = std::filesystem::path(SERVICE_PIPE_NAME);
  const std::wstring stem(SERVICE_DIRECTORY_NAME);
  paths.owner_lock_file = paths.runtime_dir / (stem + L".owner.lock");
  paths.pid_file = paths.runtime_dir / (stem + L".pid");
  paths.core_record_file = paths.runtime_dir / (stem + L".core.json");
  paths.root = root;
  return paths;
}

// Once a root is stored, the given outcome and service name are ignored. A failed resolution
// stores nothing, so the next call tries again.
result<ServicePaths> resolve_service_paths_from(const KnownFolderOutcome& program_data,
                                                std::wstring_view service_name) {
  if (const auto* stored = SERVICE_ROOT.load(std::memory_order_acquire)) {
    return service_paths_for(*stored);
  }
  ORVI_TRY(ResolvedRoot resolved, resolve_service_root(program_data, service_name));

  // Threads that found the cell empty may have resolved in parallel: the first to store wins,
  // the others drop their value, and only the winner announces a fallback root.
  auto candidate = std::make_unique<const std::filesystem::path>(std::move(resolved.root));
  const std::filesystem::path* stored = nullptr;
  // On a lost race, compare_exchange_strong writes the winner's pointer into `stored`, and
  // `candidate` frees the loser's path when it goes out of scope.
  if (SERVICE_ROOT.compare_exchange_strong(stored, candidate.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    stored = candidate.release();  // kept for the life of the process
    if (resolved.program_data_error) {
      warn_program_data_fallback(*resolved.program_data_error, *stored);
    }
  }
  return service_paths_for(*stored);
}

result<ServicePaths> resolve_service_paths() {
  // Once the root is stored, neither the known folder nor the registration is asked again.
  if (const auto* stored = SERVICE_ROOT.load(std::memory_order_acquire)) {
    return service_paths_for(*stored);
  }
  return resolve_service_paths_from(query_program_data_folder(), SERVICE_NAME);
}

// The text goes to stderr, which is flushed, and then to the log under paths_log_target.
void warn_program_data_fallback(const Error& program_data_error, const std::filesystem::path& root) {
  const std::string text =
      fmt::format("Could not resolve ProgramData ({}); using protected service registration: {}",
                  program_data_error, path_text(root));
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  log::warn(paths_log_target, "{}", text);
}

// Order matters: each call creates only the last component, so the root must exist before users
// and bin. The two files are secured only if they already exist.
result<void> secure_service_tree_at(const std::filesystem::path& root) {
  ORVI_CHECK(ensure_private_service_directory(root, PRIVATE_DIRECTORY_SDDL, SERVICE_DIRECTORY_OPTIONS));
  ORVI_CHECK(ensure_private_service_directory(root / USERS_DIRECTORY_NAME, PRIVATE_DIRECTORY_SDDL,
                                              SERVICE_DIRECTORY_OPTIONS));
  ORVI_CHECK(ensure_private_service_directory(root / BIN_DIRECTORY_NAME, PRIVATE_DIRECTORY_SDDL,
                                              SERVICE_DIRECTORY_OPTIONS));
  // `runtime` is the service owner lock's to secure, and `cores` is the installer's.
  ORVI_CHECK(secure_private_service_file(root / ACTIVE_OWNER_FILE_NAME));
  return secure_private_service_file(root / OWNER_GENERATION_FILE_NAME);
}

result<std::filesystem::path> ensure_owner_directory_at(const std::filesystem::path& root,
                                                        const OwnerIdentity& identity) {
  // The whole tree is secured on every call, before the owner's directory under users is created
  // or checked with the same SDDL and options.
  ORVI_CHECK(secure_service_tree_at(root));
  std::filesystem::path directory =
      root / USERS_DIRECTORY_NAME / platform::widen(management::owner_key(identity));
  ORVI_CHECK(ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                              SERVICE_DIRECTORY_OPTIONS));
  return directory;
}

result<void> secure_service_tree() {
  // Nothing is secured when resolution fails, for instance when both ProgramData and the
  // registration fail.
  ORVI_TRY(const ServicePaths paths, resolve_service_paths());
  return secure_service_tree_at(paths.root);
}

result<std::filesystem::path> ensure_owner_directory(const OwnerIdentity& identity) {
  ORVI_TRY(const ServicePaths paths, resolve_service_paths());
  return ensure_owner_directory_at(paths.root, identity);
}

std::filesystem::path desired_state_file_path(const std::filesystem::path& directory) {
  return directory / DESIRED_STATE_FILE_NAME;
}

}  // namespace tolm_quarn_service_ipc::core::paths
