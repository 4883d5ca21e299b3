// Typed wrappers over the Windows security calls: descriptors from and to SDDL, the parts of a
// descriptor, SIDs from text, well-known SIDs and SID text. Each wrapper returns the system error
// as an Error::os link; callers add their context.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/handles.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// A self-relative security descriptor allocated with LocalAlloc: by the SDDL conversion, by
// GetSecurityInfo, or by the test emulation of file security. Freed with LocalFree.
using unique_security_descriptor = unique_local_ptr<void>;
// A SID allocated with LocalAlloc (ConvertStringSidToSidW).
using unique_sid = unique_local_ptr<SID>;

// A SID that lives in a buffer of its own (CreateWellKnownSid, copies of SIDs).
struct sid_buffer {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes{};
  PSID get() noexcept { return bytes.data(); }
  const void* get() const noexcept { return bytes.data(); }
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW, revision 1.
result<unique_security_descriptor> security_descriptor_from_sddl(std::wstring_view sddl);
// ConvertSecurityDescriptorToStringSecurityDescriptorW of the parts named by `what`, as UTF-8.
result<std::string> sddl_from_security_descriptor(PSECURITY_DESCRIPTOR descriptor,
                                                  SECURITY_INFORMATION what);

// The owner of a descriptor; null when it has none (or the descriptor cannot be read).
PSID descriptor_owner(PSECURITY_DESCRIPTOR descriptor);

struct descriptor_dacl {
  bool present = false;  // SE_DACL_PRESENT
  PACL acl = nullptr;    // null with `present` set is a NULL DACL: everyone has full access
};
// GetSecurityDescriptorDacl.
result<descriptor_dacl> read_descriptor_dacl(PSECURITY_DESCRIPTOR descriptor);
// GetSecurityDescriptorControl (SE_DACL_PROTECTED, SE_DACL_AUTO_INHERITED, ...).
result<SECURITY_DESCRIPTOR_CONTROL> descriptor_control(PSECURITY_DESCRIPTOR descriptor);

// ConvertStringSidToSidW. The result is not yet checked with IsValidSid.
result<unique_sid> sid_from_text(std::wstring_view text);
// CreateWellKnownSid with no domain.
result<sid_buffer> create_well_known_sid(WELL_KNOWN_SID_TYPE kind);
// ConvertSidToStringSidW; nullopt for an invalid SID or a failed conversion.
std::optional<std::string> sid_text(PSID sid);
// Both SIDs valid and equal.
bool same_sid(PSID a, PSID b);

}  // namespace tolm_quarn_service_ipc::core::platform
