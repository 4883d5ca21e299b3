/*
 * Turns a client-named path into the final path of an ordinary file by opening it twice. The first
 * open examines the object itself, to refuse directories and name-surrogate reparse points. The
 * second open follows links, and its handle yields the resolved name. Every refusal goes through
 * one helper, so all of them carry the same service error code.
 */
#include "core/runtime_generation/canonical_file.hpp"

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/runtime_generation/path_components.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

}  // namespace

result<std::filesystem::path> canonical_ordinary_file(const std::filesystem::path& path,
                                                      std::string_view label) {
  namespace security = platform::file_security;
  const std::wstring& native = path.native();
  if (!is_absolute(path_components<wchar_t>(native))) {
    return refused(fmt::format("{} path must be absolute", label));
  }
  // Windows would read the path only up to the NUL: another file than the one named.
  if (native.find(L'\0') != std::wstring::npos) {
    return refused(fmt::format("{} is unavailable: path contains NUL", label));
  }

  {
    // The braces end this handle's life before the second open. Only attributes are requested,
    // because the open is made only to learn the object's kind.
    auto object = security::open_client_path(native, FILE_READ_ATTRIBUTES,
                                             platform::OPEN_DIRECTORY_AS_ITSELF);
    if (!object) return refused(fmt::format("{} is unavailable: {}", label, object.error()));
    auto kind = security::query_file_kind(object->get());
    if (!kind) return refused(fmt::format("{} is unavailable: {}", label, kind.error()));
    // Only name-surrogate tags (symbolic links, junctions) count as links. Other reparse points,
    // such as cloud placeholders, fall through and are accepted as ordinary files.
    const bool link = kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag);
    if (kind->is_directory() || link) {
      return refused(fmt::format("{} must be an ordinary file", label));
    }
  }

  // This second open does not use the as-itself option, so links are followed and the handle
  // refers to the file the path finally reaches.
  auto followed = security::open_client_path(native, FILE_READ_ATTRIBUTES,
                                             FILE_FLAG_BACKUP_SEMANTICS);
  if (!followed) {
    return refused(fmt::format("failed to canonicalize {}: {}", label, followed.error()));
  }
  // The final path is asked of the handle, not computed from the text, so it reflects every link
  // the open followed.
  auto canonical = platform::final_path(followed->get());
  if (!canonical) {
    return refused(fmt::format("failed to canonicalize {}: {}", label, canonical.error()));
  }
  return std::filesystem::path(std::move(*canonical));
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
