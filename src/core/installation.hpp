// Approved cores: the service runs only core executables that an administrator published into
// the directory `cores` of the service root, never one from anywhere else. This module decides
// what an approved core is and where it lies, inspects the installation for a client (which
// cores are installed and trusted, whether their digests match, the service's own digest), and
// turns the core path of a runtime bundle into the approved copy that is launched.
//
// Everything here only reads: `cores` and its files belong to the installer.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/installation_records.hpp"
#include "core/paths/service_paths.hpp"

namespace tolm_quarn_service_ipc::core {

// The warning about a client core that differs from its approved copy goes to the log of the
// runtime assets, beside the other news about what a bundle names.
inline constexpr std::string_view approved_core_log_target =
    "tolm_quarn_service_ipc::core::runtime_generation::assets";

// The only core names inspection reports on; compared byte for byte.
inline constexpr std::array<std::string_view, 2> APPROVED_CORE_NAMES = {"quarn-pelk.exe",
                                                                        "quarn-pelk-alpha.exe"};
inline constexpr std::wstring_view CORES_DIRECTORY_NAME = L"cores";
inline constexpr std::size_t MAX_CORE_REQUIREMENTS = 2;

// A resolved core: the canonical path the client named, and the canonical approved copy of the
// same file name in `cores`, which is what gets launched and compared.
struct ApprovedCore {
  std::filesystem::path requested_path;
  std::filesystem::path approved_path;
  friend bool operator==(const ApprovedCore&, const ApprovedCore&) = default;
};

// Inspects the requested cores (at most two) and, when `include_service_digest`, hashes the
// running service executable. The whole inspection is one job on the blocking pool. A failure of
// one core is reported in its CoreInspection; the inspection fails as a whole only for too many
// requirements, an unresolvable service root, an unreadable service executable, or a job that
// could not run.
boost::asio::awaitable<result<InstallationStatus>> inspect_installation(
    std::vector<CoreRequirement> requirements, bool include_service_digest, bool core_busy);

// The state of one requested core in `cores_directory`. Never fails: a failed check becomes
// CoreRejected with the check's message. Hashes the core only when a digest is expected.
// Blocks on file-system calls.
CoreAvailability inspect_core(const std::filesystem::path& cores_directory,
                              const CoreRequirement& requirement);

// The canonical path of the approved copy in `cores_directory` with the file name of `candidate`,
// or a service error InvalidInstallLocation. Logs a WARN when `candidate` is another file whose
// size or last-write time differs from the approved copy's. Blocks on file-system calls.
result<std::filesystem::path> locate_approved_core(const std::filesystem::path& cores_directory,
                                                   const std::filesystem::path& candidate);

// Resolves the core path of a client's runtime bundle (UTF-8) to the approved copy that is
// launched. Service errors: InvalidRuntimeAsset for a client path that is not an absolute
// drive-letter path, cannot be canonicalised or is no ordinary file; InvalidInstallLocation when
// the service root cannot be resolved or no trusted approved copy exists. Runs on the caller's
// thread and blocks on file-system calls.
result<ApprovedCore> resolve_approved_core(std::string_view core_path);

// ---- Internals, for the functions above and for tests: the service paths come from a source
// of the caller's choice instead of the process's resolved root.

using ServicePathsSource = std::function<result<paths::ServicePaths>()>;

boost::asio::awaitable<result<InstallationStatus>> inspect_installation_with(
    std::vector<CoreRequirement> requirements, bool include_service_digest, bool core_busy,
    ServicePathsSource service_paths);

result<ApprovedCore> resolve_approved_core_with(std::string_view core_path,
                                                const ServicePathsSource& service_paths);

// `cores` in the root of `service_paths`.
std::filesystem::path cores_directory(const paths::ServicePaths& service_paths);

}  // namespace tolm_quarn_service_ipc::core
