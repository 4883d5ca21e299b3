// Every security descriptor and SID text of the system, in one place. Descriptors are SDDL
// revision 1. Who each one admits is part of the system's contract: change none without
// checking every reader.
#pragma once

#include <string_view>

namespace tolm_quarn_service_ipc::core {

// Directories of the service root as the service keeps them: owner LocalSystem, protected DACL,
// full access for SYSTEM and Builtin Administrators only, inherited by files and subdirectories
// (OICI) so that what the service creates inside starts out private as well.
inline constexpr std::string_view PRIVATE_DIRECTORY_SDDL =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Files of the service root: the same two principals with full access, protected, no
// inheritance. Only the DACL is applied to an existing file; its owner is migrated separately.
inline constexpr std::string_view PRIVATE_FILE_SDDL = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Directories that the installer and the uninstaller create or adopt: the same DACL as
// PRIVATE_DIRECTORY_SDDL, owned by Builtin Administrators because an elevated administrator
// cannot make LocalSystem the owner; the service migrates the owner when it first touches them.
inline constexpr std::string_view INSTALLER_DIRECTORY_SDDL =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// TrustedInstaller (NT SERVICE\TrustedInstaller), which owns the files of Windows and of
// C:\Program Files; trusted alongside SYSTEM and Administrators by the trust checks.
inline constexpr std::string_view TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The capability SID that Windows grants full access on the system drive root (OICI, FILE_ALL_
// ACCESS). Admitted by the trust checks on drive roots only, and only in exactly that entry.
inline constexpr std::string_view DRIVE_ROOT_ALLOWED_SID =
    "S-1-15-3-65536-1888954469-739942743-1668119174-2468466756-4239452838-1296943325-355587736-"
    "700089176";

// A core's control pipe, with the owner's SID text in the placeholder: protected, generic all
// access for the owner, SYSTEM and Builtin Administrators, nobody else. The core creates its pipe
// with it (LISTEN_NAMEDPIPE_SDDL) and the service applies it again once the pipe exists.
inline constexpr std::string_view OWNER_CORE_PIPE_SDDL = "D:P(A;;GA;;;{})(A;;GA;;;SY)(A;;GA;;;BA)";

// The pipes that carry a child's output to the service, with the SID of the service's own account
// in the placeholder (LocalSystem when it runs as a service): protected, generic all access for
// SYSTEM and that account, nobody else, so no other local process can open the child's end.
inline constexpr std::string_view OUTPUT_PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;{})";

// Every instance of the service pipe: protected; generic all for SYSTEM and Builtin
// Administrators; for authenticated users read and write of data, attributes and extended
// attributes, read control and synchronize (0x0012019b), but not FILE_CREATE_PIPE_INSTANCE, so
// that no other process can add an instance to the service's pipe name.
inline constexpr std::string_view IPC_PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;AU)";

}  // namespace tolm_quarn_service_ipc::core
