// UTF-8 <-> UTF-16 for the Windows calls. std::filesystem::path(std::string) under mingw converts
// through the C runtime's code page, so every path handed to Windows goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm_quarn_service_ipc::core::platform {

// Invalid UTF-8 becomes U+FFFD. The result holds no terminating NUL of its own (c_str() has one).
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// The same, or nullopt when the text holds an unpaired surrogate (is not valid UTF-16).
std::optional<std::string> narrow_exact(std::wstring_view utf16);

inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace tolm_quarn_service_ipc::core::platform
