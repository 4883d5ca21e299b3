/*
 * Runs the unprivileged preparation. prepare_install reads the command line, prepare_install_at
 * selects the mode and parses the options, and prepare does the work. prepare copies each approved
 * requested core, the installer and, unless core-only, the service executable into a fresh staging
 * directory, and builds the elevated argument list from the staged paths and their digests.
 * PipeRuntime runs the service status queries on its own loop threads while the main thread blocks
 * on each one. In ensure mode a satisfied status ends the run before elevation; otherwise
 * PowerShell starts the staged installer elevated and, outside core-only mode, the service is
 * queried again to verify the result.
 */
#include "management/preparation.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/async/loop.hpp"
#include "core/installation_records.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/tree_removal.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "management/digest.hpp"
#include "management/installer_options.hpp"
#include "management/service_client.hpp"
#include "management/verification.hpp"

namespace tolm_quarn_service_ipc::management {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::path_text;

namespace {

// Bounds the name retries in create_staging_directory; after 100 names that already exist it gives
// up with a message.
constexpr unsigned STAGING_ATTEMPTS = 100;
// Requested core names must match one of these exactly, case included; the name also becomes the
// staged file's name.
constexpr std::string_view APPROVED_REQUESTED_CORES[] = {"quarn-pelk.exe", "quarn-pelk-alpha.exe"};
// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;

// Converts the system clock to nanoseconds: ticks since 1601, minus the epoch offset, times 100. A
// reading before 1970 is an error rather than an unsigned wrap.
result<std::uint64_t> nanoseconds_since_unix_epoch() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  if (ticks < UNIX_EPOCH_AS_FILETIME) {
    return Error::msg("second time provided was later than self");
  }
  return (ticks - UNIX_EPOCH_AS_FILETIME) * 100;
}

// GetTempPathW returns the length without the terminator when the buffer fits, and the size needed
// including it when it does not. For a 300-character path the first call returns 301, the buffer
// grows to 302, and the second call returns 300, which fits.
result<fs::path> temporary_directory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return platform::last_os_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

// The requested core exists as a file once links are followed: no directory, and no link that
// the system left unfollowed.
bool names_an_existing_file(const std::wstring& path) {
  // An empty path or one with an embedded NUL is refused before opening, since the wide API would
  // read the path only up to the first NUL.
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
  auto file = platform::open_existing(path, FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                      FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return false;
  const auto kind = platform::file_security::query_file_kind(file->get());
  return kind && !kind->is_directory() &&
         !(kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag));
}

result<bool> entry_exists(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return entry_exists_from(attributes, ::GetLastError());
}

// CopyFileW: content and attributes; the system error as it is.
result<void> copy_with_attributes(const fs::path& source, const fs::path& destination) {
  // TRUE makes the copy fail when the destination already exists, so nothing already in the
  // staging directory is overwritten.
  if (!::CopyFileW(source.c_str(), destination.c_str(), TRUE)) return platform::last_os_error();
  return ok();
}

// Hands a call's outcome from the runtime's threads to the blocked main thread.
struct Delivery {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<result<core::InstallationStatus>> outcome;

  void set(result<core::InstallationStatus> value) {
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(value));
    done.notify_one();
  }
};

asio::awaitable<void> deliver(asio::awaitable<result<core::InstallationStatus>> call,
                              std::shared_ptr<Delivery> delivery) {
  auto outcome = co_await std::move(call);
  delivery->set(std::move(outcome));
}

// The runtime of the two pipe calls: a few threads on one event loop; the main thread blocks on
// each call.
class PipeRuntime {
 public:
  static result<std::unique_ptr<PipeRuntime>> create() {
    std::unique_ptr<PipeRuntime> runtime;
    try {
      runtime.reset(new PipeRuntime());
    } catch (const std::exception& e) {
      return Error::msg(e.what());
    }
    // hardware_concurrency may report 0; the floor keeps at least two loop threads, so 0 gives 2
    // and 8 gives 8.
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    ORVI_TRY(auto threads, core::async::LoopThreads::start(runtime->context_, count));
    runtime->threads_.emplace(std::move(threads));
    return runtime;
  }

  result<core::InstallationStatus> block_on(asio::awaitable<result<core::InstallationStatus>> call) {
    // The call's side owns the delivery: the main thread returns as soon as the outcome is set,
    // while setting it may still be touching it.
    auto delivery = std::make_shared<Delivery>();
    // The completion handler sets the outcome only when the coroutine ended with an exception; a
    // normal end has already set it through deliver, so the waiter is woken in both cases.
    core::async::start_root(context_, deliver(std::move(call), delivery),
                            [delivery](std::exception_ptr failure) {
                              if (failure) {
                                delivery->set(Error::msg(core::async::exception_text(failure)));
                              }
                            });
    std::unique_lock lock(delivery->mutex);
    delivery->done.wait(lock, [&] { return delivery->outcome.has_value(); });
    return std::move(*delivery->outcome);
  }

 private:
  PipeRuntime() = default;

  asio::io_context context_;
  std::optional<core::async::LoopThreads> threads_;  // stop and join before the loop goes
};

// Everything after the options: the staging directory exists from step 3 to the return.
result<PreparationOutcome> prepare(const PreparationSite& site, const PreparationOptions& options) {
  fs::path installer;
  if (site.installer) {
    installer = *site.installer;
  } else {
    ORVI_TRY(installer, platform::current_executable());
  }
  // The service executable is expected in the installer's own directory under its fixed name.
  const fs::path service_source = installer.parent_path() / core::paths::SERVICE_EXECUTABLE_NAME;

  ORVI_TRY(const StagingDirectory staging, create_staging_directory());

  std::vector<std::wstring> elevated;
  if (!options.core_only) elevated.emplace_back(L"--install-service");

  // Checked only after the staging directory exists, so this error also removes it.
  if (options.cores.empty()) {
    return Error::msg("no core executable is available; run prebuild or restore the bundled cores");
  }
  std::vector<core::CoreRequirement> requirements;
  for (const RequestedCore& requested : options.cores) {
    if (std::find(std::begin(APPROVED_REQUESTED_CORES), std::end(APPROVED_REQUESTED_CORES),
                  requested.name) == std::end(APPROVED_REQUESTED_CORES)) {
      return Error::msg(fmt::format("unsupported core name {}", requested.name));
    }
    if (!names_an_existing_file(requested.path)) {
      return Error::msg(fmt::format("requested core {} is unavailable at {}", requested.name,
                                    platform::narrow(requested.path)));
    }
    // The staged name is the requested name, so two requests with the same name meet the same
    // path: for two quarn-pelk.exe entries, the second finds the first copy and fails as a
    // duplicate.
    const fs::path staged = staging.path() / platform::widen(requested.name);
    ORVI_TRY(const bool exists, entry_exists(staged));
    if (exists) return Error::msg(fmt::format("duplicate core name {}", requested.name));
    // The digest is taken from the staged copy, not the source, so it describes the bytes the
    // elevated run will be given.
    ORVI_CHECK(copy_with_attributes(requested.path, staged));
    ORVI_TRY(std::string digest, sha256_file(staged));
    // Each core adds four arguments: --install-core, its staged path, --sha256 and its digest.
    elevated.insert(elevated.end(), {L"--install-core", staged.native(), L"--sha256",
                                     platform::widen(digest)});
    requirements.push_back(core::CoreRequirement{requested.name, std::move(digest)});
  }

  std::optional<std::string> expected_service_digest;
  if (!options.core_only) {
    // The service digest is taken from the executable beside the installer; in core-only mode
    // expected_service_digest stays empty.
    ORVI_TRY(expected_service_digest, sha256_file(service_source));
    // The elevated run compares its own staged copy with it before anything runs as the service.
    elevated.insert(elevated.end(), {L"--service-sha256", platform::widen(*expected_service_digest)});
  }

  ORVI_TRY(const auto runtime, PipeRuntime::create());
  // Each query blocks the main thread until the call completes or fails; the flag decides whether
  // the service digest is part of the query.
  const auto query = [&](bool include_service_digest) {
    return runtime->block_on(query_installation_status_at(site.pipe_name, site.server_check,
                                                          requirements, include_service_digest));
  };

  if (options.ensure) {
    // A failed query only means that the service cannot say it is current.
    const auto status = query(!options.core_only);
    // Already satisfied: the run ends Handled without elevation, so no elevation prompt appears.
    if (status && installation_satisfies(requirements, expected_service_digest, *status)) {
      return PreparationOutcome::Handled;
    }
    // Only a service-mode run that was not already satisfied gets --ensure-service, after all core
    // arguments.
    if (!options.core_only) elevated.emplace_back(L"--ensure-service");
  }

  if (!installer.has_filename()) return Error::msg("installer has no name");
  // The installer is started from its staged copy, and the service copy is placed beside it under
  // its own file name.
  const fs::path staged_installer = staging.path() / installer.filename();
  ORVI_CHECK(copy_with_attributes(installer, staged_installer));
  if (!options.core_only) {
    if (!service_source.has_filename()) return Error::msg("service has no name");
    ORVI_CHECK(copy_with_attributes(service_source, staging.path() / service_source.filename()));
  }

  // A nonzero exit of the elevated run is returned as an error here, before any verification.
  ORVI_CHECK(run_elevated_installer(staged_installer, elevated));
  if (options.core_only) return PreparationOutcome::Handled;

  // The second query always includes the service digest, since core-only runs have returned above.
  ORVI_TRY(const core::InstallationStatus status,
           query(true).context("installation finished but its approved cores could not be verified"));
  if (installation_satisfies(requirements, expected_service_digest, status)) {
    return PreparationOutcome::Handled;
  }
  ORVI_CHECK(report_installation_failure(status, site.standard_error));
  return InstallationVerificationError(status).error();
}

}  // namespace

StagingDirectory::~StagingDirectory() {
  if (!path_.empty()) (void)platform::remove_tree(path_);
}

result<StagingDirectory> create_staging_directory() {
  // Each attempt reads the clock and the temporary directory afresh. Only ERROR_ALREADY_EXISTS
  // moves on to the next name, so a taken name ending in -0 leads to one ending in -1; any other
  // failure is returned at once.
  for (unsigned attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
    ORVI_TRY(const std::uint64_t nanos, nanoseconds_since_unix_epoch());
    ORVI_TRY(const fs::path temporary, temporary_directory());
    const fs::path candidate =
        temporary / platform::widen(fmt::format("tolm-quarn-install-{}-{}-{}",
                                                ::GetCurrentProcessId(), nanos, attempt));
    // CreateDirectoryW itself decides whether a name is free, so two processes racing for the same
    // name cannot both get it.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return StagingDirectory(candidate);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return platform::last_os_error();
  }
  return Error::msg("could not create installation staging directory");
}

std::string exit_code_text(std::uint32_t code) {
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

result<void> run_elevated_installer(const fs::path& staged_installer,
                                    std::span<const std::wstring> arguments) {
  ORVI_TRY(const std::wstring powershell, platform::system_program_path(POWERSHELL_PATH));
  const std::wstring options[] = {L"-NoProfile", L"-NonInteractive", L"-Command",
                                  std::wstring(ELEVATION_SCRIPT)};
  // The installer path and the joined arguments travel in environment variables that the script
  // reads, so neither is spliced into the -Command text.
  const platform::EnvironmentVariable environment[] = {
      {L"TOLM_QUARN_INSTALLER", staged_installer.native()},
      {L"TOLM_QUARN_INSTALL_ARGUMENTS", join_quoted_arguments(arguments)},
  };
  // Without a window the child's output reaches the installer's streams only when they are
  // handed over explicitly.
  ORVI_TRY(const auto stdio, platform::ChildStdio::from_current_process());
  ORVI_TRY(const auto process, platform::start_program_with_environment(
                                   powershell, options, stdio, environment, CREATE_NO_WINDOW));
  ORVI_TRY(const std::uint32_t code, platform::wait_for_exit_code(process.get()));
  if (code != 0) return Error::msg(fmt::format("elevated installer failed with {}", exit_code_text(code)));
  return ok();
}

result<bool> entry_exists_from(DWORD attributes, DWORD error) {
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return Error::os(error);
}

result<PreparationOutcome> prepare_install_at(const PreparationSite& site,
                                              std::span<const std::wstring> arguments) {
  // arguments[0] is the program path, so the mode must be the very next argument; setup.exe
  // --prepare-install --ensure parses only --ensure.
  if (arguments.size() < 2 || arguments[1] != PREPARE_INSTALL_ARGUMENT) {
    return PreparationOutcome::NotSelected;
  }
  ORVI_TRY(const PreparationOptions options, parse_preparation_options(arguments.subspan(2)));
  return prepare(site, options);
}

result<PreparationOutcome> prepare_install() {
  ORVI_TRY(const std::vector<std::wstring> arguments, process_arguments());
  PreparationSite site;
  // The real run talks to the service's own pipe and checks the server's identity; installer is
  // left unset so the running executable is used, and errors go to stderr.
  site.pipe_name = std::wstring(core::paths::SERVICE_PIPE_NAME);
  site.server_check = verify_pipe_server_identity;
  return prepare_install_at(site, arguments);
}

}  // namespace tolm_quarn_service_ipc::management
