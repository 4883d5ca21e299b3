// The link fixtures that tests/support/prepare-prefix makes from the Linux side before every run
// of the Windows tests (Windows code under Wine cannot make links). A test using them gets
// ORVI_LINK_FIXTURES, the fixtures directory as a Linux path, from cmake/tests.cmake.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test_support {

#ifdef ORVI_LINK_FIXTURES
// The Windows path (drive Z: is the Linux root under Wine) of `relative` below the fixtures
// directory; empty when it does not exist, so that a test run without prepare-prefix fails
// plainly.
inline std::filesystem::path link_fixture(std::string_view relative) {
  std::string linux_path = std::string(ORVI_LINK_FIXTURES) + "/" + std::string(relative);
  std::replace(linux_path.begin(), linux_path.end(), '/', '\\');
  const std::wstring path = L"Z:" + core::platform::widen(linux_path);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  return std::filesystem::path(path);
}
#endif

}  // namespace tolm_quarn_service_ipc::test_support
