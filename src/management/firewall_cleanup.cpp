#include "management/firewall_cleanup.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/tree_removal.hpp"
#include "core/platform/wide.hpp"
#include "management/console_lines.hpp"
#include "management/firewall.hpp"
#include "management/installed_directories.hpp"
#include "management/publishing.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;
namespace security = core::platform::file_security;

namespace {

void warn(const std::string& line) { write_console_line(stderr, line); }

// Ordered by their byte key; the value is the name as listed.
using CoreNames = std::map<std::string, std::wstring>;

bool is_not_found_code(const Error& error) {
  const auto code = error.os_code();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// A reparse point that stands for another name (a symbolic link or a junction): never a core.
bool lists_as_name_surrogate(const fs::path& path) {
  auto object = platform::open_existing(path.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                        platform::OPEN_FILE_AS_ITSELF);
  if (!object) return true;  // cannot be read: skipped like any unreadable entry
  const auto kind = security::query_file_kind(object->get());
  if (!kind) return true;
  return kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag);
}

enum class Listing { Listed, Link };

// Collects the names of `directory`. Opened with `open_flags`; opened as itself, a link is
// reported instead of listed, so that nothing behind it is taken for the installer's.
Listing collect_names(const fs::path& directory, CoreNames& names, DWORD open_flags) {
  const auto unreadable = [&](const Error& error) {
    warn(fmt::format("Could not read firewall cleanup names from {}: {}\n", quoted_path(directory),
                     error.message()));
  };
  auto listing = platform::open_existing(directory.native(),
                                         FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         platform::SHARE_ALL, open_flags);
  if (!listing) {
    if (!is_not_found_code(listing.error())) unreadable(listing.error());
    return Listing::Listed;
  }
  if ((open_flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
    const auto kind = security::query_file_kind(listing->get());
    if (!kind) {
      unreadable(kind.error());
      return Listing::Listed;
    }
    if (kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag)) {
      return Listing::Link;
    }
  }
  platform::directory_reader reader(listing->get());
  for (;;) {
    auto entry = reader.next();
    if (!entry) {
      unreadable(entry.error());
      return Listing::Listed;
    }
    if (!*entry) return Listing::Listed;
    const platform::directory_entry& listed = **entry;
    if ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if ((listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        lists_as_name_surrogate(directory / listed.name)) {
      continue;
    }
    if (has_bookkeeping_extension(listed.name)) continue;
    names.emplace(firewall_cleanup_order_key(listed.name), listed.name);
  }
}

// Keeps (or makes) the record, deletes the rule, then drops the record.
void cleanup_rule(const fs::path& cores, const fs::path& records, const std::wstring& name) {
  const fs::path file_name(name);
  if (file_name.filename().empty()) return;
  const std::string rule = firewall_rule_name(file_name);
  // The record must exist before the rule goes, so that a rule whose deletion fails is still
  // found by the next run; a record that cannot be made does not stop the deletion.
  if (auto recorded = record_firewall_rule(cores / file_name); !recorded) {
    warn(fmt::format("Could not retain firewall cleanup record for {}: {:#}\n", debug_quote(rule),
                     recorded.error()));
  }
  const std::wstring arguments[] = {L"delete", L"rule", L"name=" + platform::widen(rule)};
  if (auto deleted = run_netsh_firewall(arguments); !deleted) {
    warn(fmt::format("Could not remove firewall rule {}: {:#}\n", debug_quote(rule),
                     deleted.error()));
    return;
  }
  const fs::path record = records / file_name;
  if (auto removed = platform::remove_file(record.native());
      !removed && !is_not_found_code(removed.error())) {
    warn(fmt::format("Could not remove firewall cleanup record {}: {}\n", quoted_path(record),
                     removed.error().message()));
  }
}

// The cores first, then the records, then `cores` itself: a core that cannot be removed leaves
// every record in place, so a rule whose deletion failed stays findable by a later run.
result<void> remove_cores_directory(const fs::path& cores, const fs::path& records) {
  {
    auto object = platform::open_existing(cores.native(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                          platform::SHARE_ALL, platform::OPEN_DIRECTORY_AS_ITSELF);
    if (!object) return std::move(object).error();
    ORVI_TRY(const auto kind, security::query_file_kind(object->get()));
    // A link (or anything but a directory) at the place of `cores`: remove_tree removes a link as
    // itself and refuses a file.
    if (kind.is_directory() && !kind.is_reparse_point()) {
      std::vector<std::wstring> entries;
      platform::directory_reader reader(object->get());
      for (;;) {
        ORVI_TRY(auto entry, reader.next());
        if (!entry) break;
        if (entry->name != FIREWALL_RECORDS_DIRECTORY_NAME) entries.push_back(std::move(entry->name));
      }
      for (const auto& name : entries) {
        auto removed = platform::remove_path(cores / name);
        if (!removed && !is_not_found_code(removed.error())) return std::move(removed).error();
      }
      auto removed = platform::remove_path(records);
      if (!removed && !is_not_found_code(removed.error())) return std::move(removed).error();
    }
  }
  return platform::remove_tree(cores);
}

}  // namespace

std::string firewall_cleanup_order_key(std::wstring_view name) {
  std::string bytes;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return bytes;
}

void cleanup_core_firewall_rules() {
  auto paths = core::paths::resolve_service_paths();
  if (!paths) {
    warn(fmt::format("Could not locate core directory for cleanup: {}\n", paths.error().message()));
    return;
  }
  cleanup_core_firewall_rules_at(*paths);
}

void cleanup_core_firewall_rules_at(const core::paths::ServicePaths& paths) {
  const fs::path cores = resolve_cores_dir(paths);
  const fs::path records = cores / FIREWALL_RECORDS_DIRECTORY_NAME;

  CoreNames names;
  if (collect_names(cores, names, platform::OPEN_DIRECTORY_AS_ITSELF) == Listing::Link) {
    // What lies behind a link is not the installer's: no record is made there and no rule is
    // deleted for a name found only there. The link itself goes as any link in `cores` does.
    warn(fmt::format("Core directory {} is a link; no firewall rule is removed through it\n",
                     quoted_path(cores)));
  } else {
    collect_names(records, names, FILE_FLAG_BACKUP_SEMANTICS);
    for (const auto& [key, name] : names) cleanup_rule(cores, records, name);
    (void)::RemoveDirectoryW(records.c_str());
  }

  if (auto removed = remove_cores_directory(cores, records);
      !removed && !is_not_found_code(removed.error())) {
    warn(fmt::format("Could not remove core directory {}: {}. A process may still hold a core open; "
                     "this does not affect the uninstall.\n",
                     quoted_path(cores), removed.error().message()));
  }
}

}  // namespace tolm_quarn_service_ipc::management
