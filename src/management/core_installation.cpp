/*
 * Decides which core executables go into the service's `cores` directory and installs them there.
 * install_cores resolves the service root. It then either installs the explicit cores, each under
 * its given file name and with its optional digest, or, when none were given, stages the approved
 * names found beside the installer or one directory up. Both paths first ensure `cores` exists and
 * clear leftovers, and each core that ends up installed or kept gets its firewall rule.
 * review_core_source and review_explicit_core_sources vet unattested sources beforehand, and
 * installation_is_current compares digests to decide whether anything needs doing.
 */
#include "management/core_installation.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/paths/trusted_path.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "management/console_lines.hpp"
#include "management/firewall.hpp"
#include "management/installed_directories.hpp"
#include "management/publishing.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;
using platform::path_text;

namespace {

bool is_ordinary_file(const fs::path& path) {
  // A failed inspection counts as not an ordinary file, so callers treat an unreadable entry like
  // a missing one.
  const auto kind = inspect_entry(path);
  return kind && *kind == EntryKind::OrdinaryFile;
}

// The entry exists and, links followed, is no directory.
bool is_file_following_links(const fs::path& path) {
  // GetFileAttributesW follows links, so a link to a file counts; INVALID_FILE_ATTRIBUTES covers
  // both a missing and an unreadable entry.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

result<void> install_explicit_cores(const std::vector<ExplicitCore>& cores, const fs::path& root) {
  ORVI_TRY(const fs::path cores_directory, ensure_service_directory_at(root, L"cores"));
  remove_leftovers(cores_directory);
  // The installed paths are collected so that no line is printed and no firewall rule is made
  // until every core has been copied.
  std::vector<fs::path> installed;
  for (const auto& core : cores) {
    auto path = install_core(core.source, cores_directory, core.file_name, core.sha256);
    if (!path) {
      // The first failing core ends the loop; cores copied before it stay in `cores` but get no
      // firewall rule in this run.
      return std::move(path).error().context(
          "explicit core installation did not finish; earlier cores may already be installed; "
          "rerun the installer to complete installation");
    }
    installed.push_back(std::move(*path));
  }
  for (const auto& path : installed) {
    print_line(stdout, fmt::format("Installed core {}\n", path_text(path)));
    // The rule is given for the installed copy's path, not the source's.
    allow_core_through_firewall(path);
  }
  return ok();
}

result<void> stage_bundled_cores(const fs::path& root, const fs::path& installer) {
  const fs::path directory = installer.parent_path();
  // An installer path without a directory part leaves nothing to search, so staging succeeds with
  // nothing done.
  if (directory.empty()) return ok();
  std::vector<fs::path> search{directory};
  // The comparison skips a directory that is its own parent, as a root can be, so the same place
  // is not searched twice.
  if (const fs::path parent = directory.parent_path(); !parent.empty() && parent != directory) {
    search.push_back(parent);
  }
  ORVI_TRY(const fs::path cores_directory, ensure_service_directory_at(root, L"cores"));
  remove_leftovers(cores_directory);

  std::vector<fs::path> found;
  for (const auto& place : search) {
    for (const auto name : APPROVED_CORE_NAMES) {
      const fs::path file_name = platform::widen(fmt::format("{}.exe", name));
      const fs::path candidate = place / file_name;
      // `found` holds file names, not full paths: the first place searched wins, and a candidate
      // beside the installer that fails review still keeps the same name one directory up from
      // being tried.
      if (std::find(found.begin(), found.end(), file_name) != found.end()) continue;
      if (!is_file_following_links(candidate)) continue;
      found.push_back(file_name);

      auto reviewed = review_core_source(candidate);
      if (!reviewed) {
        // A source that fails review is only a warning; the other candidates are still staged.
        print_line(stderr, fmt::format("Not auto-staging {}: {:#}. Stage it explicitly with "
                                       "--install-core <path> --sha256 <digest>.\n",
                                       path_text(candidate), reviewed.error()));
        continue;
      }
      const fs::path existing = cores_directory / file_name;
      // No digest is passed: the reviewed, canonical source is trusted by where it lies.
      auto installed = install_core(*reviewed, cores_directory, file_name, std::nullopt);
      if (installed) {
        print_line(stdout, fmt::format("Installed core {}\n", path_text(*installed)));
        allow_core_through_firewall(existing);
        continue;
      }
      // A failed copy is fatal only when no ordinary file already sits under that name, and then
      // the remaining candidates are not staged; otherwise the existing copy is kept and still
      // gets its rule.
      if (!is_ordinary_file(existing)) {
        return std::move(installed).error().context(
            fmt::format("failed to stage {}, and no approved copy exists", quoted_path(existing)));
      }
      print_line(stderr, fmt::format("Kept the existing copy of {}: {:#}\n", path_text(existing),
                                     installed.error()));
      allow_core_through_firewall(existing);
    }
  }
  // Finding no approved file at all is reported but is not an error.
  if (found.empty()) {
    print_line(stderr, fmt::format("No bundled core was found beside {}; stage one with "
                                   "--install-core before starting the core.\n",
                                   path_text(installer)));
  }
  return ok();
}

}  // namespace

result<fs::path> review_core_source(const fs::path& path) {
  // The three steps share one lambda so that any of their failures becomes one canonicalization
  // message. Backup semantics let a directory be opened too, and final_path gives the path the
  // opened object really has, links resolved.
  auto canonical = [&]() -> result<fs::path> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(path));
    ORVI_TRY(auto file, platform::open_existing(wide, FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                                FILE_FLAG_BACKUP_SEMANTICS));
    ORVI_TRY(std::wstring final_path, platform::final_path(file.get()));
    return fs::path(std::move(final_path));
  }();
  if (!canonical) {
    return Error::msg(fmt::format("failed to canonicalize core source {}: {}", quoted_path(path),
                                  canonical.error().message()));
  }
  // The trust check runs on the resolved path, so a link cannot point the check at one place and
  // the copy at another.
  ORVI_CHECK(core::paths::verify_trusted_path_chain(*canonical));
  return std::move(*canonical);
}

result<void> review_explicit_core_sources(std::vector<ExplicitCore>& cores) {
  for (auto& core : cores) {
    // Only a source without a digest must lie in a trusted place; an attested source keeps its
    // given path, since its copy is verified by the digest.
    if (!core.sha256) {
      ORVI_TRY(fs::path canonical, review_core_source(core.source).with_context([&] {
        return fmt::format(
            "core source {} sits where unprivileged accounts can write; pass --sha256 <digest of "
            "the downloaded bytes> so the copy can be verified",
            quoted_path(core.source));
      }));
      core.source = std::move(canonical);
    }
    // Every core is inspected under its install name and digest; the first failure returns and
    // later cores are not reviewed.
    ORVI_CHECK(inspect_core_candidate(core.source, core.file_name, core.sha256));
  }
  return ok();
}

result<void> install_cores(const std::vector<ExplicitCore>& cores) {
  ORVI_TRY(const core::paths::ServicePaths paths, core::paths::resolve_service_paths());
  // Explicit cores take precedence: the bundled ones are staged only when none were given.
  if (!cores.empty()) return install_explicit_cores(cores, paths.root);
  ORVI_TRY(const fs::path installer,
           platform::current_executable().context("failed to locate the running installer"));
  return stage_bundled_cores(paths.root, installer);
}

result<void> install_cores_at(const std::vector<ExplicitCore>& cores, const fs::path& root,
                              const fs::path& installer) {
  if (!cores.empty()) return install_explicit_cores(cores, root);
  return stage_bundled_cores(root, installer);
}

result<bool> installation_is_current(const fs::path& shipped, const fs::path& target,
                                     const std::vector<ExplicitCore>& cores,
                                     const fs::path& cores_directory) {
  // Only the shipped executable's digest can fail the call; an unreadable target or core just
  // counts as not current.
  ORVI_TRY(const Sha256Digest shipped_digest, file_digest(shipped));
  auto matches = [](const fs::path& path, const Sha256Digest& expected) {
    if (!is_ordinary_file(path)) return false;
    const auto digest = file_digest(path);
    return digest && *digest == expected;
  };
  if (!matches(target, shipped_digest)) return false;
  // Without explicit cores the answer is always false, so a run that would stage bundled cores is
  // never skipped.
  if (cores.empty()) return false;
  for (const auto& core : cores) {
    // An explicit core without a digest has nothing to compare against, so it also makes the
    // installation not current.
    if (!core.sha256 || !matches(cores_directory / core.file_name, *core.sha256)) return false;
  }
  return true;
}

}  // namespace tolm_quarn_service_ipc::management
