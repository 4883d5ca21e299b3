// Records every CreateFileW of this test program while it lives: the path, the handle, its kind
// and its handle flags right after the open. The library is linked into the test program, so its
// calls go through the program's import of CreateFileW; the recorder points that import at itself
// and back again. One recorder at a time; opens from any thread are recorded.
#pragma once

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::test_support {

struct RecordedOpen {
  std::wstring path;    // as passed
  HANDLE handle;        // may be closed by now
  DWORD file_type;      // GetFileType: FILE_TYPE_DISK for files and directories
  DWORD handle_flags;   // GetHandleInformation right after the open
};

class FileOpenRecorder {
 public:
  FileOpenRecorder() { installed_ = redirect(&recording_open); }
  ~FileOpenRecorder() {
    redirect(state().real);
    const std::lock_guard lock(state().mutex);
    state().opens.clear();
  }
  FileOpenRecorder(const FileOpenRecorder&) = delete;
  FileOpenRecorder& operator=(const FileOpenRecorder&) = delete;

  // False when the program imports no CreateFileW to redirect: then nothing is recorded.
  bool installed() const { return installed_; }

  std::vector<RecordedOpen> opens() const {
    const std::lock_guard lock(state().mutex);
    return state().opens;
  }

 private:
  using CreateFileFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
  struct State {
    std::mutex mutex;
    std::vector<RecordedOpen> opens;
    CreateFileFn real = reinterpret_cast<CreateFileFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
  };
  static State& state() {
    static State s;
    return s;
  }

  static HANDLE WINAPI recording_open(LPCWSTR path, DWORD access, DWORD share,
                                      LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                      DWORD flags, HANDLE template_file) {
    const HANDLE handle =
        state().real(path, access, share, security, disposition, flags, template_file);
    const DWORD error = ::GetLastError();
    if (handle != INVALID_HANDLE_VALUE) {
      DWORD handle_flags = 0;
      ::GetHandleInformation(handle, &handle_flags);
      RecordedOpen open{path ? path : L"", handle, ::GetFileType(handle), handle_flags};
      const std::lock_guard lock(state().mutex);
      state().opens.push_back(std::move(open));
    }
    ::SetLastError(error);  // the caller reads the open's own error
    return handle;
  }

  // Points every import slot of kernel32's CreateFileW in this program at `target`.
  static bool redirect(CreateFileFn target) {
    auto* const base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool found = false;
    for (auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && module->Name != 0; ++module) {
      if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "kernel32.dll") != 0) continue;
      const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
          base + (module->OriginalFirstThunk ? module->OriginalFirstThunk : module->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "CreateFileW") != 0) continue;
        DWORD old_protection = 0;
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                         &old_protection);
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(target);
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old_protection,
                         &old_protection);
        found = true;
      }
    }
    return found;
  }

  bool installed_ = false;
};

}  // namespace tolm_quarn_service_ipc::test_support
