/*
 * Loads bcrypt.dll from the system directory and resolves the six CNG functions that the core
 * calls through CngFunctions. cng_functions keeps the outcome in a function-local static: either
 * the functions or an error naming the first missing one. The load is therefore attempted once per
 * process, and every caller sees the same result.
 */
#include "core/platform/cng.hpp"

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core::platform {
namespace {

template <class F>
bool resolve(HMODULE module, const char* name, F& function) {
  // The casts go through FARPROC, the one type GetProcAddress gives.
  function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return function != nullptr;
}

result<CngFunctions> load() {
  HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return Error::os(::GetLastError()).context("failed to load bcrypt.dll");
  // Kept loaded for the process's life: the functions are used until it ends.
  CngFunctions f{};
  const char* missing = nullptr;
  if (!resolve(module, "BCryptOpenAlgorithmProvider", f.open_algorithm_provider)) {
    missing = "BCryptOpenAlgorithmProvider";
  } else if (!resolve(module, "BCryptCreateHash", f.create_hash)) {
    missing = "BCryptCreateHash";
  } else if (!resolve(module, "BCryptHashData", f.hash_data)) {
    missing = "BCryptHashData";
  } else if (!resolve(module, "BCryptFinishHash", f.finish_hash)) {
    missing = "BCryptFinishHash";
  } else if (!resolve(module, "BCryptDestroyHash", f.destroy_hash)) {
    missing = "BCryptDestroyHash";
  } else if (!resolve(module, "BCryptGenRandom", f.gen_random)) {
    missing = "BCryptGenRandom";
  }
  if (missing) {
    return Error::os(::GetLastError()).context(fmt::format("bcrypt.dll lacks {}", missing));
  }
  return f;
}

}  // namespace

const result<CngFunctions>& cng_functions() {
  // Initialisation of a function-local static is thread-safe in C++, so concurrent first callers
  // load the library only once.
  static const result<CngFunctions> functions = load();
  return functions;
}

}  // namespace tolm_quarn_service_ipc::core::platform
