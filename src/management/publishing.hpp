// Putting an executable into the protected service tree through a staged copy: the new file is
// copied beside its target under a bookkeeping name ("<target>.exe.next"), checked against its
// source by SHA-256, given the source's last-write time and only then moved over the target, so
// that the target name only ever holds the old or the complete new file. When the direct move is
// refused (a running executable), the old file is moved aside ("<stem>.old") and put back should
// the new one still not take its place. Runs on the installer's main thread under the repair gate.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::wstring_view SERVICE_BINARY_FILE_NAME = L"orvi-service.exe";

// What an entry is, judged by its own attributes (a link at its place is not followed). An
// ordinary file is neither a directory nor a name-surrogate reparse point (a symbolic link or a
// junction); other reparse points count as files.
enum class EntryKind { Missing, OrdinaryFile, Other };
result<EntryKind> inspect_entry(const std::filesystem::path& path);

// Refuses, with "unsupported core name {}", a core file name that is not a plain name inside
// `cores` or `core-firewall-rules`: one with a root name ("Z:s.exe" joined to a directory names
// the current directory of Z:) or any ':' (a stream of another file).
result<void> check_core_file_name(const std::filesystem::path& file_name);

// The file name's extension is "next" or "old" (any ASCII case). A name whose only dot is its
// first character has no extension.
bool has_bookkeeping_extension(const std::filesystem::path& file_name);

// `target` with its extension replaced by "exe.next" / by "old".
std::filesystem::path staged_path_of(const std::filesystem::path& target);
std::filesystem::path old_path_of(const std::filesystem::path& target);

// SHA-256 of the file's content, read in 64 KiB blocks; the file is shared for reading, writing
// and deletion while it is read. "failed to open {:?}" / "failed to read {:?}".
result<Sha256Digest> file_digest(const std::filesystem::path& path);

// `orvi-service.exe` beside the running installer, which must be an ordinary file.
result<std::filesystem::path> locate_bundled_service_binary();
result<std::filesystem::path> locate_bundled_service_binary_beside(
    const std::filesystem::path& installer);

// Leaves a verified copy of `source` at the staged path of `target` and gives that path.
result<std::filesystem::path> stage_binary(const std::filesystem::path& source,
                                           const std::filesystem::path& target);
// Puts the staged file at `target` (moving a refused target aside and back as needed).
result<void> publish_binary(const std::filesystem::path& staged,
                            const std::filesystem::path& target);
// Removes an ordinary file; a missing one is no error; anything else is refused.
result<void> remove_file_if_present(const std::filesystem::path& path);
// Sets only the file's last-write time.
result<void> stamp_binary(const std::filesystem::path& path, FILETIME time);
// Removes the files with a bookkeeping extension in `directory`; each failure is one warning line.
void remove_leftovers(const std::filesystem::path& directory);

// An inspected core source.
struct CoreCandidate {
  std::filesystem::path source;
  FILETIME last_write_time{};
  Sha256Digest digest{};
};

// Checks a core source that is to be installed as `file_name`, and its digest against `attested`.
result<CoreCandidate> inspect_core_candidate(const std::filesystem::path& source,
                                             const std::filesystem::path& file_name,
                                             const std::optional<Sha256Digest>& attested);

// Installs `source` as `cores\<file_name>` (nothing is copied when that file is already current)
// and gives the installed path.
result<std::filesystem::path> install_core(const std::filesystem::path& source,
                                           const std::filesystem::path& cores,
                                           const std::filesystem::path& file_name,
                                           const std::optional<Sha256Digest>& attested);

// Creates `directory` and its missing ancestors without a descriptor of their own (they inherit
// their parent's); an existing directory is fine. Fails with the system error.
result<void> create_directory_chain(const std::filesystem::path& directory);

}  // namespace tolm_quarn_service_ipc::management
