/*
 * Maintains per-owner state under the service root. The cleanup removes user directories whose
 * owner is proven gone, and the repair moves an unparseable active-owner file aside. Both first
 * take a lock on the whole owner lock file, so they fail while the service holds that lock. An
 * owner's account state comes from looking up its SID and, when the SID has no mapping, from
 * comparing it with the local account domain's SID read through the LSA. Outcomes are written as
 * text to the given streams, and the maintenance command returns exit code 0 or 1.
 */
#include "core/stale_owners.hpp"

#include <ntsecapi.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/desired_records.hpp"
#include "core/json.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/security.hpp"
#include "core/platform/tree_removal.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/sddl.hpp"
#include "management/installed_directories.hpp"
#include "management/owner_key.hpp"

namespace tolm_quarn_service_ipc::core {

using platform::path_text;
using platform::quoted_path;
using platform::unique_hfile;

namespace {

constexpr std::string_view OWNER_LOCK_HELD =
    "service owner lock is held; stop the service before stale-owner maintenance";

// A directory link or junction: a reparse point whose tag is a name surrogate.
bool is_link(const platform::file_security::file_kind& kind) {
  // IsReparseTagNameSurrogate holds for tags that name another file, such as symbolic links and
  // mount points; other reparse points are not counted as links here.
  return kind.is_reparse_point() && IsReparseTagNameSurrogate(kind.reparse_tag);
}

result<ActiveOwnerState> read_active_owner(std::string_view bytes) {
  return json::read_document<ActiveOwnerState>(bytes, json::record<ActiveOwnerState>);
}

// Best effort: any failure leaves the active owner undetermined.
std::optional<ActiveOwnerState> active_owner_of(const paths::ServicePaths& paths) {
  // Any failure along the way gives nullopt: an unconvertible path, a read error, an absent file
  // (an empty inner value) or JSON that does not parse.
  auto wide = paths::wide_path(paths.root / paths::ACTIVE_OWNER_FILE_NAME);
  if (!wide) return std::nullopt;
  auto bytes = platform::read_whole_file(*wide);
  if (!bytes || !*bytes) return std::nullopt;
  auto owner = read_active_owner(**bytes);
  if (!owner) return std::nullopt;
  return std::move(*owner);
}

// True when sid is the domain SID plus exactly one further sub-authority, with the same identifier
// authority and the same leading sub-authorities. For example, a domain with 4 sub-authorities
// matches a SID with 5 whose first 4 agree.
bool same_sid_prefix(PSID sid, PSID domain) {
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  const UCHAR domain_count = *GetSidSubAuthorityCount(domain);
  if (count != domain_count + 1) return false;
  if (std::memcmp(GetSidIdentifierAuthority(sid), GetSidIdentifierAuthority(domain),
                  sizeof(SID_IDENTIFIER_AUTHORITY)) != 0) {
    return false;
  }
  for (UCHAR i = 0; i < domain_count; ++i) {
    if (*GetSidSubAuthority(sid, i) != *GetSidSubAuthority(domain, i)) return false;
  }
  return true;
}

// Closes the policy handle on every return path of account_domain_sid, including the early error
// returns.
struct LsaPolicy {
  LSA_HANDLE handle = nullptr;
  ~LsaPolicy() {
    if (handle) LsaClose(handle);
  }
};

// The account domain's SID, copied out of the LSA's buffer.
result<platform::unique_sid> account_domain_sid() {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LsaPolicy policy;
  NTSTATUS status =
      LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy.handle);
  if (status != 0) {
    return Error::os(LsaNtStatusToWinError(status)).context("failed to open the local policy");
  }
  void* buffer = nullptr;
  status = LsaQueryInformationPolicy(policy.handle, PolicyAccountDomainInformation, &buffer);
  if (status != 0) {
    return Error::os(LsaNtStatusToWinError(status))
        .context("failed to query the account domain");
  }
  auto* info = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(buffer);
  // The SID is turned into text and parsed back, so the result owns its copy and the LSA buffer
  // can be freed right after. A null DomainSid ends in an error.
  std::optional<std::string> text =
      info->DomainSid ? platform::sid_text(info->DomainSid) : std::nullopt;
  LsaFreeMemory(buffer);
  if (!text) return Error::msg("the account domain has no SID");
  return platform::sid_from_text(platform::widen(*text));
}

}  // namespace

// Goes from the owned SID copy back to text; a SID with no text form is an error.
result<std::string> account_domain_sid_text() {
  ORVI_TRY(auto sid, account_domain_sid());
  auto text = platform::sid_text(sid.get());
  if (!text) return Error::msg("the account domain's SID has no text form");
  return *text;
}

// Gives Exists when the lookup succeeds or fails only for lack of buffer space, and Deleted when
// the SID has no mapping and lies in the local account domain. It gives Unknown when the SID has
// no mapping outside that domain or the domain cannot be read, and an error for any other lookup
// failure.
result<OwnerAccount> owner_account_state(std::string_view sid_text) {
  auto sid = platform::sid_from_text(platform::widen(sid_text));
  if (!sid) return std::move(sid).error().context("failed to parse owner SID");
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // Sizes only: an existing account fails with ERROR_INSUFFICIENT_BUFFER.
  const BOOL found =
      LookupAccountSidW(nullptr, sid->get(), nullptr, &name_size, nullptr, &domain_size, &use);
  const DWORD code = found ? ERROR_SUCCESS : ::GetLastError();
  if (found || code == ERROR_INSUFFICIENT_BUFFER) return OwnerAccount::Exists;
  if (code != ERROR_NONE_MAPPED) {
    return Error::os(code).context("failed to resolve owner SID");
  }
  // No mapping proves a deleted account only for this machine's own accounts; an unreadable
  // account domain proves nothing either.
  auto domain = account_domain_sid();
  if (domain && same_sid_prefix(sid->get(), domain->get())) return OwnerAccount::Deleted;
  return OwnerAccount::Unknown;
}

// Makes sure the runtime directory exists, then opens or creates the owner lock file and locks it.
// The returned handle holds the lock until it is closed.
result<unique_hfile> lock_owner_state_for_maintenance_at(const paths::ServicePaths& paths) {
  ORVI_CHECK(paths::ensure_private_service_directory(
      paths.runtime_dir, INSTALLER_DIRECTORY_SDDL,
      paths::PrivateDirectoryOptions{.migrate_owner = false, .reclaim_empty = true}));
  ORVI_TRY(const std::wstring wide, paths::wide_path(paths.owner_lock_file));
  ORVI_TRY(unique_hfile file,
           platform::file_security::create_file(wide, GENERIC_READ | GENERIC_WRITE,
                                                platform::SHARE_ALL, OPEN_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // Locks from offset 0 with both halves of the length at their maximum, which covers every byte,
  // so the call fails while another handle holds any lock in the file.
  if (!::LockFile(file.get(), 0, 0, 0xFFFF'FFFF, 0xFFFF'FFFF)) {
    const DWORD code = ::GetLastError();
    return Error::os(code).context(std::string(OWNER_LOCK_HELD));  // `file` closes here
  }
  return file;
}

result<unique_hfile> lock_owner_state_for_maintenance() {
  ORVI_TRY(auto paths, paths::resolve_service_paths());
  return lock_owner_state_for_maintenance_at(paths);
}

// Holds the maintenance lock for the whole scan, and a missing users directory gives an empty
// list. A directory is removed when its name matches the key derived from its owner.json and
// either its identity is not a Windows one or its account is Deleted. Any failure stops the scan
// with an error, and directories removed before it stay removed.
result<std::vector<std::string>> cleanup_stale_owners_at(const paths::ServicePaths& paths) {
  ORVI_TRY(const unique_hfile lock, lock_owner_state_for_maintenance_at(paths));
  std::vector<std::string> removed;
  const std::filesystem::path users = paths.root / paths::USERS_DIRECTORY_NAME;
  const auto enumerate_failure = [&](Error cause) {
    return std::move(cause).context(fmt::format("failed to enumerate {}", quoted_path(users)));
  };
  ORVI_TRY(const std::wstring users_wide, paths::wide_path(users));
  auto listing = platform::open_existing(users_wide, FILE_LIST_DIRECTORY, platform::SHARE_ALL,
                                         platform::OPEN_DIRECTORY_AS_ITSELF);
  if (!listing) {
    if (platform::is_not_found(listing.error())) return removed;
    return enumerate_failure(std::move(listing).error());
  }
  // Read once before the loop; if it cannot be read, no active owner file is removed during this
  // scan.
  const std::optional<ActiveOwnerState> active = active_owner_of(paths);

  platform::directory_reader reader(listing->get());
  for (;;) {
    ORVI_TRY(auto entry, reader.next());
    if (!entry) break;
    if ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    const std::filesystem::path directory = users / entry->name;
    ORVI_TRY(const std::wstring directory_wide, paths::wide_path(directory));
    {
      // The directory is opened as itself, not followed, so its own kind decides: non-directories
      // and links are skipped. The handle closes at the end of this block.
      ORVI_TRY(unique_hfile handle,
               platform::open_existing(directory_wide, FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                       platform::OPEN_DIRECTORY_AS_ITSELF));
      ORVI_TRY(const auto kind, platform::file_security::query_file_kind(handle.get()));
      if (!kind.is_directory() || is_link(kind)) continue;
      // Under Wine a link made from Linux shows as a reparse point only in the listing.
      if ((entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !kind.is_reparse_point()) {
        continue;
      }
    }
    // A name that does not convert exactly to narrow text cannot equal an owner key, so it is
    // skipped.
    const std::optional<std::string> name = platform::narrow_exact(entry->name);
    if (!name) continue;

    ORVI_TRY(const std::wstring metadata_wide, paths::wide_path(directory / L"owner.json"));
    ORVI_TRY(const auto metadata, platform::read_whole_file(metadata_wide));
    // A directory without owner.json is left alone, but an owner.json that does not parse fails
    // the whole cleanup.
    if (!metadata) continue;
    auto identity = json::read_document<OwnerIdentity>(*metadata, owner_identity);
    if (!identity) {
      return std::move(identity).error().context("failed to parse Windows owner metadata");
    }
    // The name must equal the key derived from the identity, so a directory under any other name
    // is never removed.
    if (management::owner_key(*identity) != *name) continue;

    if (const auto* windows = std::get_if<WindowsIdentity>(&*identity)) {
      ORVI_TRY(const OwnerAccount account, owner_account_state(windows->sid));
      if (account != OwnerAccount::Deleted) continue;
    }

    // The active owner file is removed before its tree when it names this owner; a file that is
    // already missing is accepted.
    if (active && active->owner_key == *name) {
      ORVI_TRY(const std::wstring active_wide,
               paths::wide_path(paths.root / paths::ACTIVE_OWNER_FILE_NAME));
      if (auto cleared = platform::remove_file(active_wide);
          !cleared && !platform::is_not_found(cleared.error())) {
        return std::move(cleared).error().context("failed to clear stale active owner");
      }
    }
    if (auto gone = platform::remove_tree(directory); !gone) {
      return std::move(gone).error().context(
          fmt::format("failed to remove stale owner state {}", *name));
    }
    removed.push_back(*name);
  }
  return removed;
}

result<std::vector<std::string>> cleanup_stale_owners() {
  ORVI_TRY(auto paths, paths::resolve_service_paths());
  return cleanup_stale_owners_at(paths);
}

namespace {

// The repair after `bin` (and with it the root) was prepared.
result<std::optional<std::filesystem::path>> repair_prepared_active_owner_state(
    const paths::ServicePaths& paths) {
  // Takes the same lock as the cleanup and holds it while the file is inspected and moved.
  ORVI_TRY(const unique_hfile lock, lock_owner_state_for_maintenance_at(paths));
  const std::filesystem::path file = paths.root / paths::ACTIVE_OWNER_FILE_NAME;
  ORVI_TRY(const std::wstring wide, paths::wide_path(file));
  {
    // Opened without following links, so a directory, link or other reparse point at this name is
    // refused rather than read through.
    auto handle = platform::open_existing(wide, FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                          platform::OPEN_DIRECTORY_AS_ITSELF);
    if (!handle) {
      if (platform::is_not_found(handle.error())) return std::optional<std::filesystem::path>();
      return std::move(handle).error().context("failed to inspect active owner state for repair");
    }
    auto kind = platform::file_security::query_file_kind(handle->get());
    if (!kind) {
      return std::move(kind).error().context("failed to inspect active owner state for repair");
    }
    if (kind->is_directory() || is_link(*kind)) {
      return Error::msg(
          fmt::format("active owner state {} is not an ordinary file", quoted_path(file)));
    }
    if (kind->is_reparse_point()) {
      return Error::msg(fmt::format("active owner state {} is a reparse point", quoted_path(file)));
    }
  }
  auto bytes = platform::read_whole_file(wide);
  if (!bytes) return std::move(bytes).error().context("failed to read active owner state for repair");
  // Gone since it was looked at: nothing to repair.
  if (!*bytes) return std::optional<std::filesystem::path>();
  // A file that parses needs no repair, so only unparseable content is quarantined.
  if (read_active_owner(**bytes)) return std::optional<std::filesystem::path>();

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error::msg("the system clock is set before 1970");
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  // The quarantine name joins the process id and the nanoseconds since the epoch, so repeated
  // repairs get distinct names. For example, pid 4242 at 1700000000000000000 ns gives
  // active-owner.json.corrupt-4242-1700000000000000000.
  const std::filesystem::path quarantine =
      paths.root / fmt::format("active-owner.json.corrupt-{}-{}", ::GetCurrentProcessId(),
                               nanoseconds.count());
  ORVI_TRY(const std::wstring quarantine_wide, paths::wide_path(quarantine));
  if (auto moved = platform::move_replacing(wide, quarantine_wide); !moved) {
    return std::move(moved).error().context("failed to quarantine corrupt active owner state");
  }
  return std::optional<std::filesystem::path>(quarantine);
}

}  // namespace

result<std::optional<std::filesystem::path>> repair_active_owner_state_at(
    const paths::ServicePaths& paths) {
  // Prepares the bin directory under the given root first; the repair assumes the root exists.
  ORVI_CHECK(management::ensure_service_directory_at(paths.root, paths::BIN_DIRECTORY_NAME));
  return repair_prepared_active_owner_state(paths);
}

result<std::optional<std::filesystem::path>> repair_active_owner_state() {
  ORVI_CHECK(management::ensure_bin_dir());
  ORVI_TRY(auto paths, paths::resolve_service_paths());
  return repair_prepared_active_owner_state(paths);
}

namespace {

// Writes only when a file was quarantined. An empty value means there was no file or it parsed,
// and nothing is printed.
result<void> report_repair(const std::optional<std::filesystem::path>& quarantined,
                           std::FILE* standard_error) {
  if (quarantined) {
    const std::string line = fmt::format(
        "Quarantined corrupt active owner state at {}; the next start will establish a new owner "
        "session\n",
        quoted_path(*quarantined));
    std::fwrite(line.data(), 1, line.size(), standard_error);
    std::fflush(standard_error);
  }
  return ok();
}

}  // namespace

result<void> repair_active_owner_and_report(std::FILE* standard_error) {
  ORVI_TRY(const auto quarantined, repair_active_owner_state());
  return report_repair(quarantined, standard_error);
}

result<void> repair_active_owner_and_report_at(const paths::ServicePaths& paths,
                                               std::FILE* standard_error) {
  ORVI_TRY(const auto quarantined, repair_active_owner_state_at(paths));
  return report_repair(quarantined, standard_error);
}

// Checks every argument, argv[0] included, by comparing its narrowed text with
// CLEANUP_STALE_OWNERS_ARGUMENT; null entries are skipped.
bool wants_stale_owner_maintenance(int argc, wchar_t** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr &&
        platform::narrow(argv[i]) == CLEANUP_STALE_OWNERS_ARGUMENT) {
      return true;
    }
  }
  return false;
}

namespace {

// Turns the cleanup outcome into an exit code: 1 with the error report on standard_error, or 0
// with the count of removed directories on standard_output.
int report_maintenance(const result<std::vector<std::string>>& outcome,
                       std::FILE* standard_output, std::FILE* standard_error) {
  if (!outcome) {
    const std::string text = fmt::format("Error: {}\n", outcome.error().report());
    std::fwrite(text.data(), 1, text.size(), standard_error);
    std::fflush(standard_error);
    return 1;
  }
  const std::string line =
      fmt::format("Removed {} stale owner state directories\n", outcome->size());
  std::fwrite(line.data(), 1, line.size(), standard_output);
  std::fflush(standard_output);
  return 0;
}

}  // namespace

// Works on the resolved service paths, while the _at form takes the paths from its caller.
int run_stale_owner_maintenance(std::FILE* standard_output, std::FILE* standard_error) {
  return report_maintenance(cleanup_stale_owners(), standard_output, standard_error);
}

int run_stale_owner_maintenance_at(const paths::ServicePaths& paths, std::FILE* standard_output,
                                   std::FILE* standard_error) {
  return report_maintenance(cleanup_stale_owners_at(paths), standard_output, standard_error);
}

}  // namespace tolm_quarn_service_ipc::core
