// file-security-seed: seeds the file-security store named by ORVI_FILE_SECURITY_STORE from a
// shell, for a prefix prepared by a script rather than by a test (scripts/run).
//   file-security-seed default PATH SDDL   objects at PATH and below report SDDL unless seen
//   file-security-seed object PATH SDDL    the object at PATH reports SDDL
// Exit code 0 on success; 1 with the error chain on standard error; 2 on a bad command line.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace tolm_quarn_service_ipc;
  if (argc != 4) {
    std::fprintf(stderr, "usage: file-security-seed default|object PATH SDDL\n");
    return 2;
  }
  const std::wstring kind = argv[1];
  const std::string sddl = core::platform::narrow(argv[3]);
  result<void> seeded = ok();
  if (kind == L"default") {
    seeded = test_support::set_default_security(argv[2], sddl);
  } else if (kind == L"object") {
    seeded = test_support::seed_security(argv[2], sddl);
  } else {
    std::fprintf(stderr, "usage: file-security-seed default|object PATH SDDL\n");
    return 2;
  }
  if (!seeded) {
    fmt::print(stderr, "{:#}\n", seeded.error());
    return 1;
  }
  return 0;
}
