// The canonical path of an ordinary file that a client named: a runtime asset source or the core
// executable of a runtime bundle. Shared by the asset rules and the approved-core resolution.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

// Checks that `path` is absolute and names an ordinary file, then gives its final path with
// every link resolved (`\\?\C:\...`). The object is first examined as itself: a directory, a
// symbolic link or a junction is refused, while other reparse points (cloud placeholders,
// deduplicated files) pass. `label` names the thing in messages ("runtime asset", "core").
// Every refusal is a service error InvalidRuntimeAsset:
//   "{label} path must be absolute"
//   "{label} is unavailable: <system error>"
//   "{label} must be an ordinary file"
//   "failed to canonicalize {label}: <system error>"
// Blocks on file-system calls.
result<std::filesystem::path> canonical_ordinary_file(const std::filesystem::path& path,
                                                      std::string_view label);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
