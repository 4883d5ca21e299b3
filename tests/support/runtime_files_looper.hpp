// What runtime_files_looper writes and copies, shared with the test that kills it.
#pragma once

#include <string>

namespace tolm_quarn_service_ipc::test_support {

// Two contents of different sizes and bytes, so that any mixture of them or a cut-off file
// equals neither.
inline std::string looper_content(int variant) {
  return variant == 0 ? std::string(3 << 19, 'a') : std::string(1 << 21, 'b');
}

}  // namespace tolm_quarn_service_ipc::test_support
