#include "core/platform/captured_program.hpp"

#include <windows.h>

#include <array>

#include "core/platform/child_process.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

namespace {

// One overlapped read after another on a pipe end until the writer is gone.
struct PipeReader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  unique_handle event;
  OVERLAPPED overlapped{};
  std::array<char, 4096> buffer{};
  bool done = false;
  bool pending = false;

  PipeReader(HANDLE pipe, std::string* sink) : pipe(pipe), sink(sink) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // A read still pending writes into this object: cancel it and wait before the memory goes.
  ~PipeReader() {
    if (!pending) return;
    ::CancelIoEx(pipe, &overlapped);
    DWORD got = 0;
    ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
  }

  // Issues reads until one is pending or the pipe has ended.
  result<void> issue() {
    for (;;) {
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event.get();
      DWORD got = 0;
      if (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &overlapped)) {
        sink->append(buffer.data(), got);
        continue;
      }
      const DWORD code = ::GetLastError();
      if (code == ERROR_IO_PENDING) {
        pending = true;
        return ok();
      }
      if (code == ERROR_BROKEN_PIPE) {
        done = true;
        return ok();
      }
      return Error::os(code);
    }
  }

  // Collects the pending read once its event is set, then issues the next.
  result<void> complete() {
    DWORD got = 0;
    pending = false;
    if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) {
        done = true;
        return ok();
      }
      return Error::os(code);
    }
    sink->append(buffer.data(), got);
    return issue();
  }
};

}  // namespace

result<CapturedRun> run_captured_program(const std::wstring& program,
                                         std::span<const std::wstring> arguments) {
  ORVI_TRY(auto output, create_output_pipe());
  ORVI_TRY(auto error, create_output_pipe());
  ORVI_TRY(auto stdio, ChildStdio::from_handles(nullptr, output.child_end.get(), error.child_end.get()));
  ORVI_TRY(auto process, start_program(program, arguments, stdio, CREATE_NO_WINDOW));
  // Our copies of the child's ends would keep the pipes from ever ending.
  output.child_end.reset();
  error.child_end.reset();

  CapturedRun run;
  PipeReader readers[2] = {{output.read_end.get(), &run.output}, {error.read_end.get(), &run.error}};
  for (auto& reader : readers) {
    reader.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!reader.event) return last_os_error();
    ORVI_CHECK(reader.issue());
  }
  while (!readers[0].done || !readers[1].done) {
    HANDLE waits[2];
    PipeReader* owners[2];
    DWORD count = 0;
    for (auto& reader : readers) {
      if (reader.done) continue;
      waits[count] = reader.event.get();
      owners[count] = &reader;
      ++count;
    }
    const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (woke >= WAIT_OBJECT_0 + count) return last_os_error();
    ORVI_CHECK(owners[woke - WAIT_OBJECT_0]->complete());
  }
  ORVI_TRY(run.exit_code, wait_for_exit_code(process.get()));
  return run;
}

}  // namespace tolm_quarn_service_ipc::core::platform
