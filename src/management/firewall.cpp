/*
 * Creates each core's inbound Windows Firewall rule by running the system netsh.exe.
 * allow_core_through_firewall first leaves a clean-up record through record_firewall_rule, which
 * also derives the rule name from the core's file name. It then deletes any rule of that name and
 * adds one that allows the core's path. run_netsh_firewall puts "advfirewall firewall" before the
 * arguments and turns a non-zero exit into an error that carries netsh's trimmed output.
 */
#include "management/firewall.hpp"

#include <windows.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/exit_status.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/captured_program.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "management/publishing.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  // Text made only of blanks, or empty text, gives an empty string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Output bytes as text: invalid UTF-8 becomes U+FFFD.
std::string lossy_text(const std::string& bytes) {
  // Widening and narrowing again is what replaces invalid sequences before the text is trimmed.
  return trimmed(platform::narrow(platform::widen(bytes)));
}

}  // namespace

std::string firewall_rule_name(const fs::path& file_name) {
  // For the file name quarn-pelk.exe this gives "Orvi Tools Service core (quarn-pelk.exe)".
  return fmt::format("{} core ({})", SERVICE_DISPLAY_NAME, platform::narrow(file_name.native()));
}

result<std::string> record_firewall_rule(const fs::path& core_path) {
  const fs::path file_name = core_path.filename();
  if (file_name.empty()) return Error::msg("core path has no file name");
  // The name is checked before anything is created, so no record is left for a rejected name.
  ORVI_CHECK(check_core_file_name(file_name));
  std::string rule = firewall_rule_name(file_name);
  const fs::path directory = core_path.parent_path();
  if (directory.empty()) return Error::msg("core path has no parent");
  // The records directory lies beside the core, inside its parent directory.
  const fs::path records = directory / FIREWALL_RECORDS_DIRECTORY_NAME;
  // No descriptor of its own: the records inherit the protected access list of `cores`.
  ORVI_CHECK(create_directory_chain(records).context("failed to create firewall cleanup records"));

  auto create = [&]() -> result<platform::unique_hfile> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(records / file_name));
    // CREATE_NEW makes an existing record fail instead of being overwritten, and no sharing is
    // granted while the handle is open.
    return platform::file_security::create_file(wide, GENERIC_WRITE, 0, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  auto record = create();
  if (!record) {
    const auto code = record.error().os_code();
    // An existing record already fulfils the obligation, so the rule name is returned unchanged.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return rule;
    return std::move(record).error().context("failed to record firewall cleanup obligation");
  }
  // The empty record is flushed to disk before any rule is touched, so a crash after this still
  // leaves it for the uninstaller.
  if (!::FlushFileBuffers(record->get())) {
    return platform::last_os_error().context("failed to persist firewall cleanup record");
  }
  return rule;
}

void allow_core_through_firewall(const fs::path& core_path) {
  auto attempt = [&]() -> result<void> {
    ORVI_TRY(const std::string rule, record_firewall_rule(core_path));
    const std::wstring name = L"name=" + platform::widen(rule);
    // A missing rule makes the delete fail, which is expected; deleting first keeps one rule per
    // name and replaces a rule whose program path changed.
    const std::wstring remove[] = {L"delete", L"rule", name};
    (void)run_netsh_firewall(remove);
    const std::wstring add[] = {L"add",        L"rule",          name,
                                L"dir=in",     L"action=allow",  L"enable=yes",
                                L"profile=any", L"program=" + core_path.native()};
    return run_netsh_firewall(add);
  };
  if (auto done = attempt(); !done) {
    // fputs is used here instead of write_console_line, so a standard error that cannot be written
    // does not end the installer.
    std::fputs(fmt::format("Could not allow {} through Windows Firewall: {:#}. TUN system/mixed "
                           "stacks and LAN access need an inbound rule for that path.\n",
                           platform::path_text(core_path), done.error())
                   .c_str(),
               stderr);
    std::fflush(stderr);
  }
}

result<void> run_netsh_firewall(std::span<const std::wstring> arguments) {
  // From the system directory as the system reports it, never from the program search or the
  // environment: this runs elevated.
  ORVI_TRY(const std::wstring netsh, platform::system_program_path(L"netsh.exe")
                                         .context("failed to locate the Windows system netsh"));
  // Every call gets the same "advfirewall firewall" context before the caller's arguments.
  std::vector<std::wstring> full{L"advfirewall", L"firewall"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  ORVI_TRY(const auto run, platform::run_captured_program(netsh, full).with_context([&] {
    return fmt::format("failed to run {}", platform::narrow(netsh));
  }));
  if (run.exit_code == 0) return ok();
  // Only the caller's arguments are named in the message, not the fixed prefix.
  std::string joined;
  for (const auto& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += platform::narrow(argument);
  }
  return Error::msg(fmt::format("netsh advfirewall firewall {} failed (status: {}): {} {}", joined,
                                core::exit_status_text(run.exit_code), lossy_text(run.output),
                                lossy_text(run.error)));
}

}  // namespace tolm_quarn_service_ipc::management
