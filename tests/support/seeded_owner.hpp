// An owner as its client leaves it on Windows, under the file-security emulation: the application
// data directory owned by the declared user, and in it the 32-byte owner token file, owned by the
// user and open only to the user, SYSTEM and Administrators. The service never asks Windows who
// the pipe client is, so two SIDs give two owners. Needs a ScopedFileSecurityStore.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/owner_auth.hpp"
#include "core/platform/wide.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"
#include "management/owner_key.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::test_support {

struct SeededOwner {
  std::string sid;
  std::string key;  // the owner key of the SID
  std::filesystem::path app_data;
  core::OwnerCredentials credentials;

  // `AppData-<fill>` in `parent`; every byte of the token is `fill`.
  SeededOwner(const std::filesystem::path& parent, std::string sid_text, char fill)
      : sid(std::move(sid_text)) {
    key = management::owner_key(core::WindowsIdentity{sid});
    app_data = parent / core::platform::widen(fmt::format("AppData-{}", fill));
    ::CreateDirectoryW(app_data.c_str(), nullptr);
    ok = static_cast<bool>(
        set_default_security(app_data, fmt::format("O:{0}D:(A;OICI;FA;;;{0})", sid)));
    const std::string bytes(core::OWNER_TOKEN_LENGTH, fill);
    const std::filesystem::path token_file = app_data / core::OWNER_TOKEN_FILE_NAME;
    ok = ok && write_text_file(token_file, bytes) &&
         seed_security(token_file, fmt::format("O:{0}D:P(A;;FA;;;{0})(A;;FA;;;SY)(A;;FA;;;BA)", sid));
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    credentials = core::OwnerCredentials{core::WindowsIdentity{sid},
                                         core::platform::narrow(app_data.native()), token};
  }

  // An AuthenticatedRequest body with these credentials and `payload` as the payload's JSON.
  std::string body(std::string_view payload = "null") const {
    core::json::Writer w;
    w.begin_object();
    w.key("credentials");
    core::json::write_record(w, credentials);
    w.end_object();
    std::string text = w.take();
    text.pop_back();  // splice the payload in before the closing brace
    return fmt::format(R"({},"payload":{}}})", text, payload);
  }

  bool ok = false;  // whether seeding succeeded
};

}  // namespace tolm_quarn_service_ipc::test_support
