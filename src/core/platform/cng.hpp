// The CNG functions the programs use (hashing, random numbers), from the system's bcrypt.dll.
//
// bcrypt.dll is not a KnownDLL: imported, it would be looked for first beside the program, where
// the installer's staged copy runs elevated from a directory its user can write. So it is never
// imported; it is loaded from the system directory alone on first use and kept for the process's
// life. Safe to use from any thread.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

struct CngFunctions {
  decltype(&::BCryptOpenAlgorithmProvider) open_algorithm_provider;
  decltype(&::BCryptCreateHash) create_hash;
  decltype(&::BCryptHashData) hash_data;
  decltype(&::BCryptFinishHash) finish_hash;
  decltype(&::BCryptDestroyHash) destroy_hash;
  decltype(&::BCryptGenRandom) gen_random;
};

// Every function resolved, or why bcrypt.dll or one of them could not be had; the same answer for
// the process's life.
const result<CngFunctions>& cng_functions();

}  // namespace tolm_quarn_service_ipc::core::platform
