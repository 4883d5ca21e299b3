// Owners of Windows resources: one move-only type per kind, the invalid value part of the type.
#pragma once

#include <windows.h>

#include <utility>

namespace tolm_quarn_service_ipc::core::platform {

template <class Traits>
class unique_res {
 public:
  using type = typename Traits::type;

  explicit unique_res(type h = Traits::invalid()) noexcept : h_(h) {}
  unique_res(unique_res&& o) noexcept : h_(o.release()) {}
  unique_res& operator=(unique_res&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_res(const unique_res&) = delete;
  unique_res& operator=(const unique_res&) = delete;
  ~unique_res() { reset(); }

  void reset(type h = Traits::invalid()) noexcept {
    if (h_ != Traits::invalid()) Traits::close(h_);
    h_ = h;
  }
  type release() noexcept { return std::exchange(h_, Traits::invalid()); }
  type get() const noexcept { return h_; }
  // For out-parameters: frees what is held and hands out the slot.
  type* put() noexcept {
    reset();
    return &h_;
  }
  explicit operator bool() const noexcept { return h_ != Traits::invalid(); }

 private:
  type h_;
};

struct handle_traits {  // kernel objects whose failure value is null
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { ::CloseHandle(h); }
};

struct hfile_traits {  // CreateFileW, CreateNamedPipeW: INVALID_HANDLE_VALUE on failure
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::CloseHandle(h); }
};

struct hlocal_traits {  // memory that a call allocated with LocalAlloc
  using type = HLOCAL;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { ::LocalFree(h); }
};

struct sc_handle_traits {
  using type = SC_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { ::CloseServiceHandle(h); }
};

struct find_traits {  // FindFirstFileW (a toolhelp snapshot is closed by CloseHandle: unique_hfile)
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::FindClose(h); }
};

using unique_handle = unique_res<handle_traits>;
using unique_hfile = unique_res<hfile_traits>;
using unique_hlocal = unique_res<hlocal_traits>;
using unique_schandle = unique_res<sc_handle_traits>;
using unique_hfind = unique_res<find_traits>;

// A LocalAlloc'd block of a given type (a security descriptor, a SID from
// ConvertStringSidToSidW, an ACL from SetEntriesInAclW).
template <class T>
class unique_local_ptr {
 public:
  unique_local_ptr() noexcept = default;
  explicit unique_local_ptr(T* p) noexcept : h_(reinterpret_cast<HLOCAL>(p)) {}
  T* get() const noexcept { return reinterpret_cast<T*>(h_.get()); }
  // For out-parameters of calls that allocate.
  T** put() noexcept { return reinterpret_cast<T**>(h_.put()); }
  explicit operator bool() const noexcept { return static_cast<bool>(h_); }

 private:
  unique_hlocal h_;
};

}  // namespace tolm_quarn_service_ipc::core::platform
