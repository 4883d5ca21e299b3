/*
 * Builds and renders the error chains declared in core/error.hpp. Each constructor makes a
 * one-link chain, `context` puts a new outer link in front, and `chain`, `report` and the two
 * finders walk the links from the outermost inward. Operating-system errors take their text from
 * the system's message table on Windows and a fixed fallback elsewhere.
 */
#include "core/error.hpp"

#include "core/debug_format.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tolm_quarn_service_ipc {

std::string_view service_error_code_name(ServiceErrorCode code) {
  switch (code) {
    case ServiceErrorCode::UnauthorizedOwner: return "UnauthorizedOwner";
    case ServiceErrorCode::NotActive: return "NotActive";
    case ServiceErrorCode::InvalidInstallLocation: return "InvalidInstallLocation";
    case ServiceErrorCode::InvalidRuntimeAsset: return "InvalidRuntimeAsset";
    case ServiceErrorCode::LegacyCleanupFailed: return "LegacyCleanupFailed";
    case ServiceErrorCode::OwnerSwitchFailed: return "OwnerSwitchFailed";
    case ServiceErrorCode::ProtocolMismatch: return "ProtocolMismatch";
    case ServiceErrorCode::StaleOwnerSession: return "StaleOwnerSession";
    case ServiceErrorCode::InvalidProxyConfig: return "InvalidProxyConfig";
    case ServiceErrorCode::ProxyClearFailed: return "ProxyClearFailed";
    case ServiceErrorCode::ProxyApplyFailed: return "ProxyApplyFailed";
    case ServiceErrorCode::AppDataRootNotOwned: return "AppDataRootNotOwned";
  }
  // Reached only for a value outside the named enumerators, since the switch returns for every one
  // of them.
  return "Unknown";
}

std::string debug_string(const ServiceError& error) {
  return DebugStruct("ServiceError")
      .field("code", service_error_code_name(error.code))
      .field("message", debug_quote(error.message))
      .finish();
}

namespace {

std::string system_error_text(std::uint32_t code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  // The system allocates the buffer itself, and it is freed with LocalFree below; language 0 lets
  // the system choose.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    // The first call measures the UTF-8 byte count and the second writes into the string sized
    // from it.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, so "Access is denied.\r\n" is trimmed to "Access is
  // denied.".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty()) return text;
#endif
  // Used off Windows or when no system text is found: code 12345 gives "Unknown error 12345".
  return fmt::format("Unknown error {}", code);
}

}  // namespace

Error Error::msg(std::string message) { return Error(ErrorLink{std::move(message), {}, {}}); }

Error Error::service(ServiceErrorCode code, std::string message) {
  // Braced members are initialised left to right, so the link text copies `message` before the
  // ServiceError moves it.
  ErrorLink link{message, ServiceError{code, std::move(message)}, {}};
  return Error(std::move(link));
}

Error Error::os(std::uint32_t code) { return os(code, system_error_text(code)); }

Error Error::os(std::uint32_t code, std::string system_text) {
  // For example, os(5, "Access is denied.") gives "Access is denied. (os error 5)".
  return Error(ErrorLink{fmt::format("{} (os error {})", system_text, code), {}, code});
}

Error Error::context(std::string message) && {
  // Inserting at the front keeps [0] the outermost link.
  links_.insert(links_.begin(), ErrorLink{std::move(message), {}, {}});
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::chain() const {
  std::string out;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (i != 0) out += ": ";
    out += links_[i].text;
  }
  return out;
}

std::string Error::report() const {
  // This is safe because `links_` is never empty.
  std::string out = links_.front().text;
  if (links_.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < links_.size(); ++i) {
      // Causes are numbered from 0: the links "a", "b", "c" give "a\n\nCaused by:\n    0: b\n
      // 1: c".
      out += fmt::format("\n    {}: {}", i - 1, links_[i].text);
    }
  }
  return out;
}

const ServiceError* Error::find_service_error() const {
  for (const auto& link : links_) {
    // The pointer refers into this Error's own chain, so it is only valid while the Error is alive
    // and unchanged.
    if (link.service) return &*link.service;
  }
  return nullptr;
}

std::optional<std::uint32_t> Error::os_code() const {
  for (const auto& link : links_) {
    if (link.os_code) return link.os_code;
  }
  return std::nullopt;
}

}  // namespace tolm_quarn_service_ipc
