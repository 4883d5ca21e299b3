// The installer's two command lines: the preparation mode's (after "--prepare-install"), which the
// desktop client writes, and the elevated run's, which the preparation mode writes for the staged
// copy of the installer. Arguments are UTF-16 as the system split them, so an argument holding an
// unpaired surrogate reaches the parsers as it is and matches no option.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "management/core_installation.hpp"
#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::wstring_view PREPARE_INSTALL_ARGUMENT = L"--prepare-install";

// The process's command line split by CommandLineToArgvW, the program path first.
result<std::vector<std::wstring>> process_arguments();

// ---- Preparation mode.

struct RequestedCore {
  std::string name;
  std::wstring path;
  friend bool operator==(const RequestedCore&, const RequestedCore&) = default;
};

struct PreparationOptions {
  std::string prompt;  // accepted and not used
  std::vector<RequestedCore> cores;
  bool ensure = false;
  bool core_only = false;
};

// The arguments after "--prepare-install"; the first failure is the error.
result<PreparationOptions> parse_preparation_options(std::span<const std::wstring> arguments);

// The quoted form of an argument in the preparation mode's messages: between double quotes, tab,
// CR and LF as \t \r \n, a backslash and both quote characters escaped with a backslash, other
// unprintable characters and unpaired surrogates as \u{hex}.
std::string debug_argument(std::wstring_view argument);

// ---- Elevated run.

struct InstallerOptions {
  bool install_service = false;
  bool ensure_service = false;
  bool debug = false;
  std::vector<ExplicitCore> explicit_cores;
  // The digest of the service executable that the unprivileged half staged.
  std::optional<Sha256Digest> service_sha256;
};

// The arguments after the program path; the first failure is the error.
result<InstallerOptions> parse_installer_options(std::span<const std::wstring> arguments);

// Whether the run registers or repairs the service, rather than installing cores only.
bool takes_service_path(const InstallerOptions& options);

// The last component of a path as it was given, or none for a root, a bare drive, an empty path
// or one ending in "..". Trailing separators and "." components are not components.
std::optional<std::wstring> last_path_component(std::wstring_view path);

// ---- The elevated command line.

// One argument between double quotes with backslashes doubled only before a double quote or the
// closing quote, so that the C runtime's parser gives it back unchanged.
std::wstring quote_argument(std::wstring_view argument);

// Every argument as text (unpaired surrogates replaced), quoted and joined with single spaces.
std::wstring join_quoted_arguments(std::span<const std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::management
