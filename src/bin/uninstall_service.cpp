// orvi-service-uninstall: removes the installed service, its executable, the cores and their
// firewall rules; owner state stays. Needs administrator rights.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "core/log.hpp"
#include "management/uninstaller.hpp"

int wmain(int argc, wchar_t** argv) {
  // Any DLL loaded later (by Windows on our behalf too) comes from the system directory, never
  // from the program's own, which for a staged copy its user can write.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Lines end in a line feed alone, as callers that read them expect.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program's output is its own lines: no diagnostic log reaches standard output.
  tolm_quarn_service_ipc::log::discard_events();
  return tolm_quarn_service_ipc::management::uninstaller_main(argc, argv);
}
