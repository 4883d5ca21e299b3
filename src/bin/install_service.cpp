// orvi-service-install: see management/installer_entry.hpp.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "core/log.hpp"
#include "management/installer_entry.hpp"

int wmain() {
  // Any DLL loaded later (by Windows on our behalf too) comes from the system directory, never
  // from the program's own, which for a staged copy its user can write.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Lines end in a line feed alone, as the client reading them expects, not in the C runtime's
  // text-mode CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The installer keeps no diagnostic log: its standard output carries its progress lines alone.
  tolm_quarn_service_ipc::log::discard_events();
  return tolm_quarn_service_ipc::management::installer_main();
}
