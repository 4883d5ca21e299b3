/*
 * Checks owner_key against fixed expected texts. A Unix identity gives its uid in decimal and
 * ignores the gid, up to the largest 32-bit value. A Windows identity gives a 64-digit lowercase
 * hex string computed from the exact SID text, so a change of case or of bytes gives a different
 * key. A second test checks that core_controller_pipe_name puts that same key after a fixed
 * production pipe prefix.
 */
#include "management/owner_key.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::management {
namespace {

using core::OwnerIdentity;
using core::UnixIdentity;
using core::WindowsIdentity;

// One table row: name becomes the generated test's suffix, identity is the input, and key is the
// exact text expected back.
struct key_case {
  const char* name;
  OwnerIdentity identity;
  const char* key;
};

class owner_key_of : public ::testing::TestWithParam<key_case> {};

TEST_P(owner_key_of, is_the_fixed_form_text) {
  EXPECT_EQ(owner_key(GetParam().identity), GetParam().key);
}

// The final lambda names each instantiated test after its row's name field, so a failure reports
// e.g. cases/owner_key_of.unix_gid_ignored instead of an index.
INSTANTIATE_TEST_SUITE_P(
    cases, owner_key_of,
    ::testing::Values(
        key_case{"unix_root", UnixIdentity{0, 5}, "0"},
        key_case{"unix_max_uid", UnixIdentity{4294967295u, 0}, "4294967295"},
        key_case{"unix_gid_ignored", UnixIdentity{501, 4294967295u}, "501"},
        key_case{"windows_sid", WindowsIdentity{"S-1-5-21-0-0-0-1000"},
                 "1dde35925e7739bdbcf27a47a1423118b59c795108e989c8ae05de8741dcaf3e"},
        // The key follows the text byte for byte: another spelling is another owner.
        key_case{"windows_sid_lower_case", WindowsIdentity{"s-1-5-21-0-0-0-1000"},
                 "e2f8ef3a9311b9c123b92448f0bab26f82488d73cb70efab4a9e666bda72f9f9"},
        key_case{"windows_empty_sid", WindowsIdentity{""},
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Hashed as UTF-8 bytes, not as UTF-16 units.
        key_case{"windows_non_ascii", WindowsIdentity{"S-1-5-21-\xc3\xa9"},
                 "8776755e779f577df7831061624d4aee14657dcf316ef64940e82da376076104"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(core_controller_pipe_name, production_label_and_owner_key) {
  EXPECT_EQ(core_controller_pipe_name(UnixIdentity{501, 20}),
            "\\\\.\\pipe\\quarn-pelk-production-501");
  // The suffix here is the same text as the windows_sid row, so the pipe name is tied to owner_key
  // rather than computed separately.
  EXPECT_EQ(core_controller_pipe_name(WindowsIdentity{"S-1-5-21-0-0-0-1000"}),
            "\\\\.\\pipe\\quarn-pelk-production-"
            "1dde35925e7739bdbcf27a47a1423118b59c795108e989c8ae05de8741dcaf3e");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
