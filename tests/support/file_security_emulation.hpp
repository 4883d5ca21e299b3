// Test side of the file-security emulation (file_security_emulated.cpp), which test builds link
// in place of the Win32 implementation because Wine keeps no file security.
//
// The emulation keeps what was created and applied in a store that every process of one test
// shares: a directory named by the environment variable ORVI_FILE_SECURITY_STORE, which child
// processes inherit. Objects are keyed by volume serial and file index, and every object that
// something is recorded for carries the system attribute as a mark: a descriptor follows an object
// through writes, new entries and a replace-move, and a re-created object (which Wine gives the
// freed index at once) starts unseen.
//
// What an object reports, first match wins:
//  1. what was applied to it or seeded for it;
//  2. the default descriptor of the nearest enclosing location set with set_default_security
//     (how objects that the code creates without a descriptor look on Windows, for example
//     owned by Administrators under the service root);
//  3. what Wine reports (owner: the Wine user), so unseen objects are foreign.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline constexpr wchar_t FILE_SECURITY_STORE_VARIABLE[] = L"ORVI_FILE_SECURITY_STORE";

// The store that services started by the test prefix's service manager use: prepare-prefix names
// it in the prefix's system environment.
inline constexpr wchar_t SERVICE_MANAGER_STORE[] = L"C:\\orvi-service-store";

// A directory as the trust checks want it: owned by SYSTEM, changeable only by SYSTEM and
// Administrators (how the system drive's directories look unless a test says otherwise).
inline constexpr const char* TRUSTED_DIRECTORY = "O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The object at `path` reports this descriptor (SDDL, or a descriptor built by hand).
result<void> seed_security(const std::filesystem::path& path, std::string_view sddl);
result<void> seed_security(const std::filesystem::path& path, PSECURITY_DESCRIPTOR descriptor);
// The object at `path` reports itself as a reparse point with `tag` (IO_REPARSE_TAG_SYMLINK,
// IO_REPARSE_TAG_MOUNT_POINT): Windows code under Wine cannot create links.
result<void> seed_reparse_point(const std::filesystem::path& path, DWORD tag);
// Reading the security of the object at `path` fails with `status`.
result<void> seed_security_read_error(const std::filesystem::path& path, DWORD status);
// The next `opens` opens of the object at `path` through file_security::open_client_path report
// a pending oplock break (the shipped open's retries then run), or every open with
// OPLOCK_BREAK_NEVER_ENDS, as a holder that never acknowledges it; with `only_with_access`, only
// opens that ask for some of that access (a read of the data, not of the attributes). Wine has no
// oplocks.
inline constexpr std::uint32_t OPLOCK_BREAK_NEVER_ENDS = 0xFFFFFFFF;
result<void> seed_oplock_break(const std::filesystem::path& path, std::uint32_t opens,
                               DWORD only_with_access = 0);
// Objects at `location` and below that nothing was recorded for report this descriptor.
result<void> set_default_security(const std::filesystem::path& location, std::string_view sddl);
// The registered service `name` reports this descriptor.
result<void> seed_service_security(std::wstring_view name, std::string_view sddl);

// How many times this process has called file_security::open_client_path: tests show with it
// that a refused path was never opened.
std::uint64_t client_path_opens();

// What the object at `path` reports as owner and DACL, in SDDL: for assertions.
result<std::string> security_sddl(const std::filesystem::path& path);

// A fresh, empty store for the life of the object: creates it under the temporary directory,
// points ORVI_FILE_SECURITY_STORE at it (restoring the previous value afterwards) and removes it.
class ScopedFileSecurityStore {
 public:
  ScopedFileSecurityStore();
  // The store in `directory`, emptied first: for a process that cannot inherit the test's
  // environment (a service started by the service manager gets the prefix's), given the same
  // fixed directory by the prefix set-up.
  explicit ScopedFileSecurityStore(std::filesystem::path directory);
  ~ScopedFileSecurityStore();
  ScopedFileSecurityStore(const ScopedFileSecurityStore&) = delete;
  ScopedFileSecurityStore& operator=(const ScopedFileSecurityStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  void use(std::filesystem::path directory);

  std::filesystem::path directory_;
  std::wstring previous_;
  bool had_previous_ = false;
};

}  // namespace tolm_quarn_service_ipc::test_support
