// The drive letters of other kinds that tests/support/prepare-prefix maps in the test prefix
// (R: removable, N: network, M: RAM disk), each a directory of the build tree.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/processes.hpp"

namespace tolm_quarn_service_ipc::test_support {

struct DriveKind {
  const wchar_t* root;       // L"N:\\"
  const wchar_t* directory;  // its directory under build/wine-drives
  UINT type;                 // what GetDriveTypeW reports for it
};

inline const std::vector<DriveKind>& other_drive_kinds() {
  static const std::vector<DriveKind> kinds = {{L"R:\\", L"removable", DRIVE_REMOVABLE},
                                               {L"N:\\", L"network", DRIVE_REMOTE},
                                               {L"M:\\", L"ramdisk", DRIVE_RAMDISK}};
  return kinds;
}

// The same directory as `kind.root`, spelled through the fixed drive that holds the build tree
// (Wine's Z:, the Linux root): a path written on a local fixed drive whose canonical form lies on
// the other drive, as a link would make it on Windows.
inline std::filesystem::path through_fixed_drive(const DriveKind& kind) {
  return test_program_directory() / L"wine-drives" / kind.directory;
}

}  // namespace tolm_quarn_service_ipc::test_support
