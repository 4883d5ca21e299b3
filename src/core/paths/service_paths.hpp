// The service root and the fixed paths below it. All state of the system lives in the root: the
// directory `orvi-service` in the ProgramData known folder. Only when that folder cannot be
// resolved is the root taken from the service's own registration with the service control
// manager, and then only after the registration and the executable it names passed the trust
// checks. The root is resolved once per process and kept in a write-once cell.
//
// The functions without the cell (resolve_service_root and the `_at` forms) exist so that tests
// can resolve with a failing known folder, a service name and a root of their own; the shipped
// programs call resolve_service_paths, secure_service_tree and ensure_owner_directory, which
// always use the known folder, `orvi_service` and the resolved root.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core::paths {

inline constexpr std::string_view paths_log_target = "tolm_quarn_service_ipc::core::paths::windows";

// The root's last component, and the stem of the file names in `runtime`.
inline constexpr std::wstring_view SERVICE_DIRECTORY_NAME = L"orvi-service";
inline constexpr std::wstring_view SERVICE_NAME = L"orvi_service";
inline constexpr std::wstring_view SERVICE_EXECUTABLE_NAME = L"orvi-service.exe";
inline constexpr std::wstring_view SERVICE_PIPE_NAME = L"\\\\.\\pipe\\orvi-service";

inline constexpr std::wstring_view RUNTIME_DIRECTORY_NAME = L"runtime";
inline constexpr std::wstring_view USERS_DIRECTORY_NAME = L"users";
inline constexpr std::wstring_view BIN_DIRECTORY_NAME = L"bin";
inline constexpr std::wstring_view ACTIVE_OWNER_FILE_NAME = L"active-owner.json";
inline constexpr std::wstring_view OWNER_GENERATION_FILE_NAME = L"owner-generation.json";
inline constexpr std::wstring_view DESIRED_STATE_FILE_NAME = L"desired-state.json";

// The root and the paths derived from it; each resolution hands out a fresh record.
struct ServicePaths {
  std::filesystem::path runtime_dir;                // `runtime` in the root
  std::filesystem::path root;
  std::filesystem::path pipe_name;                  // fixed: \\.\pipe\orvi-service
  std::filesystem::path owner_lock_file;            // orvi-service.owner.lock in runtime_dir
  std::filesystem::path pid_file;                   // orvi-service.pid in runtime_dir
  std::filesystem::path core_record_file;           // orvi-service.core.json in runtime_dir
  std::filesystem::path legacy_desired_state_file;  // desired-state.json in the root

  friend bool operator==(const ServicePaths&, const ServicePaths&) = default;
};

// The root of this process: resolved by the first call that succeeds and kept for the life of
// the process; until then every call resolves again. Makes no change to the file system. Any
// thread may call it.
result<ServicePaths> resolve_service_paths();

// Makes the top of the tree private: the root, `users` and `bin` (created when missing), then the
// two state files in the root when they exist. The first failure ends it; what was secured stays.
result<void> secure_service_tree();

// secure_service_tree, then the owner's directory `users\<owner key>` in the root; gives its path.
result<std::filesystem::path> ensure_owner_directory(const OwnerIdentity& identity);

// `directory` joined with desired-state.json.
std::filesystem::path desired_state_file_path(const std::filesystem::path& directory);

// The command line of a registration must name the executable and nothing else; gives that path.
result<std::filesystem::path> registered_service_executable(std::wstring_view command_line);

// The root that an executable path implies: `<root>\bin\orvi-service.exe`, names compared
// without regard to ASCII case; the path must be absolute and hold no "..".
result<std::filesystem::path> registered_service_root(const std::filesystem::path& executable);

// The announcement of a root taken from the registration: one line on standard error and a WARN
// event. Runs only when the process's root cell is set from the fallback.
void warn_program_data_fallback(const Error& program_data_error, const std::filesystem::path& root);

// ---- Resolution internals, for the functions above and for tests.

// What SHGetKnownFolderPath(FOLDERID_ProgramData) gave: its result and the path it returned
// (nullopt when it returned none).
struct KnownFolderOutcome {
  HRESULT status = S_OK;
  std::optional<std::wstring> path;
};

// Asks for the ProgramData known folder, with no flags and no user token.
KnownFolderOutcome query_program_data_folder();

// The root that a known-folder outcome gives (the folder joined with `orvi-service`), or the
// ProgramData error.
result<std::filesystem::path> program_data_root(const KnownFolderOutcome& program_data);

// The root taken from the registration of `service_name`, after every check of the registration
// and of the executable it names; the root is the canonical executable's grandparent (`\\?\`).
result<std::filesystem::path> registered_root_of_service(std::wstring_view service_name);

struct ResolvedRoot {
  std::filesystem::path root;
  // Set when the root came from the registration: why ProgramData could not be used.
  std::optional<Error> program_data_error;
};

// One whole resolution without the cell: ProgramData, and only when that failed the
// registration of `service_name`; both failing gives one error naming both causes.
result<ResolvedRoot> resolve_service_root(const KnownFolderOutcome& program_data,
                                          std::wstring_view service_name);

// resolve_service_paths with the sources given: when the cell is empty, one resolution that
// stores its root (a root stored first by another thread wins, and only the thread that stores
// a fallback root announces it); then the paths of the stored root.
result<ServicePaths> resolve_service_paths_from(const KnownFolderOutcome& program_data,
                                                std::wstring_view service_name);

// The paths of a root.
ServicePaths service_paths_for(const std::filesystem::path& root);

// secure_service_tree and ensure_owner_directory for a given root.
result<void> secure_service_tree_at(const std::filesystem::path& root);
result<std::filesystem::path> ensure_owner_directory_at(const std::filesystem::path& root,
                                                        const OwnerIdentity& identity);

}  // namespace tolm_quarn_service_ipc::core::paths
