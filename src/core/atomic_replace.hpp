// Replacing state files in one step, and the names of their sibling files. A writer fills a
// temporary sibling ("tmp") and moves it over the target; a reader that cannot parse a file moves
// it aside under a sibling name ("corrupt"). Writing, flushing and removing a failed temporary
// are the callers' steps.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core {

// `target` with its last component replaced by "<file name>.<label>-<pid>-<ns>-<counter>": the
// process id, the nanoseconds since 1970 (0 before) and a process-wide counter that every call
// advances, so names never repeat within a process and hardly between processes. Touches no file.
std::filesystem::path sibling_temp_path(const std::filesystem::path& target,
                                        std::string_view label);

// Moves `source` over `target` (replace existing, write through). On failure the source stays
// where it was, the target keeps its old content and the system error comes back without
// context; the caller removes the source. It never waits, so coroutines call it directly.
result<void> atomic_replace(const std::filesystem::path& source,
                            const std::filesystem::path& target);

}  // namespace tolm_quarn_service_ipc::core
