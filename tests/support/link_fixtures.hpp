// The link fixtures that tests/support/prepare-prefix makes from the Linux side before every run
// of the Windows tests (Windows code under Wine cannot make links), in C:\orvi-link-fixtures.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline constexpr wchar_t LINK_FIXTURES_DIRECTORY[] = L"C:\\orvi-link-fixtures";

// `relative` ("/"-separated) below the fixtures directory; empty when it does not exist, so that
// a test run without prepare-prefix fails plainly.
inline std::filesystem::path link_fixture(std::string_view relative) {
  std::wstring path = std::wstring(LINK_FIXTURES_DIRECTORY) + L"\\" + core::platform::widen(relative);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  return std::filesystem::path(path);
}

}  // namespace tolm_quarn_service_ipc::test_support
