// A second process of a test, linked with the emulated file security: shows that what one
// process of a test applies, the others see.
//   orvi-file-security-probe secure-file <path>   secure_private_service_file on <path>
// Exit code 0 on success; 1 with the error chain on standard error; 2 on a bad command line.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/paths/private_service.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace tolm_quarn_service_ipc;
  if (argc != 3 || std::wstring(argv[1]) != L"secure-file") return 2;
  auto secured = core::paths::secure_private_service_file(argv[2]);
  if (!secured) {
    fmt::print(stderr, "{:#}\n", secured.error());
    return 1;
  }
  return 0;
}
