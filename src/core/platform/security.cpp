/*
 * Converts between SDDL text and security descriptors and between SID text and SIDs, reads a
 * descriptor's owner, DACL and control bits, and builds well-known SIDs. Whatever a call allocates
 * is held by an owner that frees it with LocalFree.
 */
#include "core/platform/security.hpp"

#include <sddl.h>

#include <cstring>

#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

result<unique_security_descriptor> security_descriptor_from_sddl(std::wstring_view sddl) {
  const std::wstring text(sddl);
  unique_security_descriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            descriptor.put(), nullptr)) {
    return last_os_error();
  }
  // A success without a descriptor is not documented; treat it as an invalid argument.
  if (!descriptor) return os_error(ERROR_INVALID_PARAMETER);
  return descriptor;
}

result<std::string> sddl_from_security_descriptor(PSECURITY_DESCRIPTOR descriptor,
                                                  SECURITY_INFORMATION what) {
  // The string the call allocates is freed when `text` goes out of scope, after narrow has copied
  // it.
  unique_local_ptr<wchar_t> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what,
                                                            text.put(), nullptr)) {
    return last_os_error();
  }
  return narrow(text.get());
}

PSID descriptor_owner(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // A null descriptor and a failed read both give null, the same answer as a descriptor with no
  // owner.
  if (descriptor == nullptr || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) {
    return nullptr;
  }
  return owner;
}

result<descriptor_dacl> read_descriptor_dacl(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) return last_os_error();
  // The present flag keeps an absent DACL apart from a present null DACL; when the DACL is absent
  // the pointer is forced to null.
  return descriptor_dacl{present != FALSE, present ? acl : nullptr};
}

result<SECURITY_DESCRIPTOR_CONTROL> descriptor_control(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return last_os_error();
  return control;
}

result<unique_sid> sid_from_text(std::wstring_view text) {
  const std::wstring owned(text);
  unique_sid sid;
  if (!ConvertStringSidToSidW(owned.c_str(), reinterpret_cast<PSID*>(sid.put()))) {
    return last_os_error();
  }
  if (!sid) return os_error(ERROR_INVALID_SID);
  return sid;
}

result<sid_buffer> create_well_known_sid(WELL_KNOWN_SID_TYPE kind) {
  sid_buffer sid;
  // The size passed in is the buffer's full capacity; with no domain SID given, only kinds that
  // need no domain can be built.
  DWORD size = static_cast<DWORD>(sid.bytes.size());
  if (!CreateWellKnownSid(kind, nullptr, sid.get(), &size)) return last_os_error();
  return sid;
}

std::optional<std::string> sid_text(PSID sid) {
  // A null or malformed SID gives none, never a failure, so it can go straight into a message.
  if (sid == nullptr || !IsValidSid(sid)) return std::nullopt;
  unique_local_ptr<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return std::nullopt;
  return narrow(text.get());
}

bool same_sid(PSID a, PSID b) {
  // Null or malformed SIDs compare unequal before EqualSid is reached, so two null pointers are
  // not the same SID.
  return a != nullptr && b != nullptr && IsValidSid(a) && IsValidSid(b) && EqualSid(a, b);
}

}  // namespace tolm_quarn_service_ipc::core::platform
