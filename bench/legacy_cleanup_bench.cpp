// The legacy clean-up's walk over a root of 20,000 entries that it leaves alone (the shipped
// security: under Wine everything is owned by the running user), next to a bare recursive
// FindFirstFileExW listing of the same tree: the difference is what opening, resolving and
// inspecting each entry costs. Three rounds each, after a warm-up listing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/legacy_cleanup.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "support/temp_directory.hpp"

namespace core = tolm_quarn_service_ipc::core;
using namespace std::chrono;

namespace {

// Each directory counts as an entry besides its files, so the tree holds 20 × (999 + 1) = 20,000
// entries, not counting the root itself.
constexpr int DIRECTORIES = 20;
constexpr int FILES_PER_DIRECTORY = 999;  // with the directories: 20,000 entries
// list_tree must return exactly this number, both for the warm-up check and for the final check
// that the walks deleted nothing.
constexpr std::uint64_t ENTRIES = DIRECTORIES * (FILES_PER_DIRECTORY + 1);

// Stops at the first failure and leaves whatever was already made; CREATE_NEW makes it fail on a
// tree left from an earlier run in the same root.
bool make_tree(const std::wstring& root) {
  for (int d = 0; d < DIRECTORIES; ++d) {
    const std::wstring directory = root + core::platform::widen(fmt::format("\\dir-{:02}", d));
    if (!CreateDirectoryW(directory.c_str(), nullptr)) return false;
    for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
      const std::wstring file = directory + core::platform::widen(fmt::format("\\file-{:04}.dat", f));
      // Each file is created empty and its handle closed at once, so only the entry's metadata is
      // measured.
      HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      CloseHandle(h);
    }
  }
  return true;
}

// Returns 0 when the directory cannot be opened, so an unreadable root shows up as a count that
// differs from ENTRIES.
std::uint64_t list_tree(const std::wstring& directory) {
  std::uint64_t count = 0;
  WIN32_FIND_DATAW data;
  const std::wstring pattern = directory + L"\\*";
  core::platform::unique_hfind find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                     FindExSearchNameMatch, nullptr,
                                                     FIND_FIRST_EX_LARGE_FETCH));
  if (!find) return 0;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    ++count;
    // Directories are counted and then descended into, but reparse points are only counted, so a
    // link cannot lead the count outside the tree or round in a loop.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      count += list_tree(directory + L"\\" + std::wstring(name));
    }
  } while (FindNextFileW(find.get(), &data));
  return count;
}

// Yields an empty string when the token's user or its text form cannot be read.
std::string current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  core::platform::unique_handle owned(token);
  // The 256 bytes hold the TOKEN_USER header together with the SID it points to.
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return {};
  return core::platform::sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).value_or("");
}

// For example, 20,000 entries in 0.5 s give 40,000 entries/s.
double per_second(std::uint64_t entries, duration<double> elapsed) {
  return static_cast<double>(entries) / elapsed.count();
}

}  // namespace

int main() {
  tolm_quarn_service_ipc::test_support::TempDirectory sandbox;
  const std::wstring root = (sandbox / L"AppData").native();
  if (!CreateDirectoryW(root.c_str(), nullptr) || !make_tree(root)) {
    fmt::print(stderr, "could not make the tree of {} entries\n", ENTRIES);
    return 1;
  }
  // Backup semantics are what let CreateFile open a directory, and final_path needs that handle to
  // give the resolved path the owner is built on.
  auto opened = core::platform::open_existing(root, FILE_READ_ATTRIBUTES, core::platform::SHARE_ALL,
                                              FILE_FLAG_BACKUP_SEMANTICS);
  // An open failure is carried into `canonical`, so one check reports either step.
  auto canonical = opened ? core::platform::final_path(opened->get())
                          : tolm_quarn_service_ipc::result<std::wstring>(opened.error());
  if (!canonical) {
    fmt::print(stderr, "could not resolve the root: {:#}\n", canonical.error());
    return 1;
  }
  // The handle is closed before the walks, so the root is not held open while they run.
  opened->reset();
  const core::AuthenticatedOwner owner{"bench", std::filesystem::path(*canonical),
                                       current_user_sid()};
  if (list_tree(root) != ENTRIES) {  // warm-up
    fmt::print(stderr, "the tree does not list {} entries\n", ENTRIES);
    return 1;
  }

  std::vector<double> listing, walking;
  // Listing and walk alternate within each round, so both see the same cache state.
  for (int round = 0; round < 3; ++round) {
    auto t0 = steady_clock::now();
    const std::uint64_t listed = list_tree(root);
    listing.push_back(per_second(listed, steady_clock::now() - t0));

    t0 = steady_clock::now();
    auto walked = core::cleanup_legacy_entries(owner);
    // The rate uses ENTRIES rather than a count from the walk; a failed walk exits before its rate
    // is printed.
    walking.push_back(per_second(ENTRIES, steady_clock::now() - t0));
    if (!walked) {
      fmt::print(stderr, "the walk failed: {:#}\n", walked.error());
      return 1;
    }
  }
  if (list_tree(root) != ENTRIES) {
    fmt::print(stderr, "the walk deleted entries it should have kept\n");
    return 1;
  }

  // These are rates, so the best is the largest and the worst is the smallest.
  const auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const auto worst = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  fmt::print("{} entries ({} directories), nothing to delete, 3 rounds (best / worst):\n", ENTRIES,
             DIRECTORIES);
  fmt::print("  FindFirstFileExW listing: {:10.0f} / {:10.0f} entries/s\n", best(listing),
             worst(listing));
  fmt::print("  legacy clean-up walk:     {:10.0f} / {:10.0f} entries/s  ({:.2f} s per walk at best)\n",
             best(walking), worst(walking), static_cast<double>(ENTRIES) / best(walking));
  return 0;
}
