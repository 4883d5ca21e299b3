// Which cores the elevated installer puts into `cores`, from where, and whether their sources may
// be trusted: the explicit cores of "--install-core" (trusted by an attested digest, or by lying
// where no unprivileged account can write), or else the approved cores that ship beside the
// installer or one directory above it. Each installed core gets its firewall rule. Runs on the
// installer's main thread under the repair gate.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::management {

// One "--install-core" with its "--sha256", when given.
struct ExplicitCore {
  std::filesystem::path source;
  std::filesystem::path file_name;  // the name it is installed under in `cores`
  std::optional<Sha256Digest> sha256;
};

// The cores that ship with the installer, in the order they are looked for.
inline constexpr std::string_view APPROVED_CORE_NAMES[] = {"quarn-pelk", "quarn-pelk-alpha"};

// The canonical (`\\?\`) path of `path`, when it and every directory above it are trusted.
result<std::filesystem::path> review_core_source(const std::filesystem::path& path);

// Replaces the source of every unattested core by its canonical path and inspects every core,
// one core after the other; the first failure ends the review.
result<void> review_explicit_core_sources(std::vector<ExplicitCore>& cores);

// Installs the explicit cores, or without any the ones that ship beside the installer.
result<void> install_cores(const std::vector<ExplicitCore>& cores);

// Whether the installed service executable equals the shipped one and every explicit core is
// attested and installed with its digest. Fails only when the shipped executable cannot be read.
result<bool> installation_is_current(const std::filesystem::path& shipped,
                                     const std::filesystem::path& target,
                                     const std::vector<ExplicitCore>& cores,
                                     const std::filesystem::path& cores_directory);

// install_cores with the service root and the installer's own path given (for tests).
result<void> install_cores_at(const std::vector<ExplicitCore>& cores,
                              const std::filesystem::path& root,
                              const std::filesystem::path& installer);

}  // namespace tolm_quarn_service_ipc::management
