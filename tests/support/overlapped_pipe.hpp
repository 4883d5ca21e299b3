// A connected pipe whose read end is overlapped (as Asio needs) and whose write end is a plain
// handle, standing in for a child's output pipe. Each pair gets a name of its own. Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test {

struct PipePair {
  core::platform::unique_hfile read_end;
  core::platform::unique_hfile write_end;
};

inline PipePair make_overlapped_pipe() {
  static std::atomic<int> counter{0};
  const std::wstring name = core::platform::widen(fmt::format(
      "\\\\.\\pipe\\orvi-test-output-{}-{}", ::GetCurrentProcessId(), counter.fetch_add(1)));
  PipePair p;
  p.read_end.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!p.read_end) return p;
  p.write_end.reset(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return p;
}

// Writes everything; false when the reader's end is gone.
inline bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace tolm_quarn_service_ipc::test
