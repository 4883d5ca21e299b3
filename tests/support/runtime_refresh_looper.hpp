// What runtime-refresh-looper refreshes, shared with the test that kills it.
#pragma once

#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::test_support {

// The owner's application data root is DIR\AppData; the owner directory DIR\users\key.
inline constexpr const char* REFRESH_LOOPER_SID = "S-1-5-21-1-2-3-1001";

// Bundle `variant` (0 or 1) copies DIR\AppData\app\<variant>-<name> to <name> for each name.
inline std::vector<std::wstring> refresh_looper_assets() { return {L"x.dat", L"y.dat"}; }

// Sources of distinct sizes and bytes, each large enough that its copy takes a while.
inline std::string refresh_looper_content(int variant, int asset) {
  return std::string((1 << 20) + 4096 * (2 * variant + asset), static_cast<char>('a' + 2 * variant + asset));
}

}  // namespace tolm_quarn_service_ipc::test_support
