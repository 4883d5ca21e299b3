// The unprivileged half of the installer ("--prepare-install" first): the requested cores, the
// service executable and the installer itself copied into a fresh staging directory under the
// user's temporary directory with their digests, the staged installer started elevated through
// PowerShell, and the running service asked afterwards whether it now satisfies the request. The
// staging directory is removed on every return once it exists.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/pipe_client.hpp"
#include "core/error.hpp"

namespace tolm_quarn_service_ipc::management {

enum class PreparationOutcome { NotSelected, Handled };

// Reads the process's command line: NotSelected unless its first argument is "--prepare-install".
result<PreparationOutcome> prepare_install();

// PowerShell starts the staged installer elevated with this script, reading both from its
// environment, and exits with the elevated run's exit code.
inline constexpr std::wstring_view ELEVATION_SCRIPT =
    L"$ErrorActionPreference = 'Stop'; $child = Start-Process -FilePath $env:TOLM_QUARN_INSTALLER "
    L"-ArgumentList $env:TOLM_QUARN_INSTALL_ARGUMENTS -Verb RunAs -Wait -PassThru -WindowStyle "
    L"Hidden; exit $child.ExitCode";
// Below the system directory, where Windows keeps it; the bare name would be looked for in the
// installer's own directory and the current directory first.
inline constexpr std::wstring_view POWERSHELL_PATH = L"WindowsPowerShell\\v1.0\\powershell.exe";

// Starts the staged installer elevated with `arguments` through PowerShell and waits for it.
result<void> run_elevated_installer(const std::filesystem::path& staged_installer,
                                    std::span<const std::wstring> arguments);

// "exit code: 75", or "exit code: 0xc0000409" when the top bit is set.
std::string exit_code_text(std::uint32_t code);

// Owns the staging directory; releasing it removes the tree and ignores every error.
class StagingDirectory {
 public:
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDirectory(StagingDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  ~StagingDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "tolm-quarn-install-<pid>-<nanoseconds>-<attempt>" in the temporary directory, up to 100 names.
result<StagingDirectory> create_staging_directory();

// ---- The preparation with its surroundings given (internals, for tests).

struct PreparationSite {
  // The running installer; read from the system when absent.
  std::optional<std::filesystem::path> installer;
  std::wstring pipe_name;
  client::ServerCheck server_check;
  std::FILE* standard_error = stderr;
};

// Whether a staging entry exists, from GetFileAttributesW's answer and, when it failed, its error:
// only a success says it exists, only not-found that it does not; any other failure is the error.
result<bool> entry_exists_from(DWORD attributes, DWORD error);

// `arguments` is the whole command line, the program first.
result<PreparationOutcome> prepare_install_at(const PreparationSite& site,
                                              std::span<const std::wstring> arguments);

}  // namespace tolm_quarn_service_ipc::management
