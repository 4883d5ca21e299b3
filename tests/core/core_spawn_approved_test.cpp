// spawn_core against a service root of its own: the fake core installed as the approved
// quarn-pelk.exe in `cores`, a client copy of it beside the root, and a fresh core log directory.
#include "core/core_spawn.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/core_log.hpp"
#include "core/core_log_file.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "support/child_process.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"
#include "support/eventually.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::path_text;
using platform::unique_hfile;
using platform::widen;
using test_support::current_user_sid;

using test_support::TRUSTED_DIRECTORY;

// Everything one spawn needs: the service root with the approved core, the client's copy that
// the core path names, the fake core's script and pipe, and a log directory of its own.
class spawn_core_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    for (const fs::path& dir : {root(), cores(), client(), log_dir()}) {
      ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr)) << path_text(dir);
    }
    const fs::path fake_core = fs::path(test_support::program_directory()) / L"orvi-fake-core.exe";
    // Copies keep the last-write time, so the client copy matches the approved one.
    for (const fs::path& copy : {cores() / L"quarn-pelk.exe", client() / L"quarn-pelk.exe"}) {
      ASSERT_TRUE(::CopyFileW(fake_core.c_str(), copy.c_str(), TRUE)) << path_text(copy);
    }
    static std::atomic<int> counter{0};
    config.core_path = path_text(client() / L"quarn-pelk.exe");
    config.core_ipc_path = fmt::format("\\\\.\\pipe\\orvi-test-approved-core-{}-{}",
                                       ::GetCurrentProcessId(), counter.fetch_add(1));
    config.config_dir = path_text(sandbox.path());
    config.config_path = path_text(sandbox / L"config.yaml");
    writer = WriterConfig{path_text(log_dir()), 1 << 20, 3};
  }

  fs::path root() const { return sandbox / L"orvi-service"; }
  fs::path cores() const { return cores_directory(paths::service_paths_for(root())); }
  fs::path client() const { return sandbox / L"client"; }
  fs::path log_dir() const { return sandbox / L"logs"; }
  fs::path latest_log() const { return log_dir() / L"service_latest.log"; }

  void script(std::string_view text) {
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"config.yaml", text));
  }

  result<TrackedCore> spawn(std::optional<std::string> owner_sid) {
    return loop.run(detail::spawn_core(config.core_path, core_arguments(config), writer,
                                       std::move(owner_sid),
                                       [root = root()]() -> result<paths::ServicePaths> {
                                         return paths::service_paths_for(root);
                                       }));
  }

  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  test_support::ServiceLoop loop;
  CoreConfig config;
  WriterConfig writer;
};

// The file as it is on disk now, read through a handle of its own while the writer keeps its one.
std::optional<std::string> read_shared(const fs::path& path) {
  unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) {
    content.append(buffer, n);
  }
  return content;
}

using test_support::eventually;

bool memory_log_has(const std::string& line) {
  const auto lines = core_log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<DWORD> own_children() {
  auto children = test_support::children_of(::GetCurrentProcessId());
  std::sort(children.begin(), children.end());
  return children;
}

TEST_F(spawn_core_test, starts_the_approved_copy_with_its_output_in_both_logs) {
  const std::string owner = current_user_sid();
  ASSERT_FALSE(owner.empty());
  clear_core_log();
  script(
      "stdout: hello from the approved core\n"
      "stderr: complaint from the approved core\n");

  auto core = spawn(owner);
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  ASSERT_TRUE(core->child && core->child->id());
  ASSERT_EQ(core->output_pumps.size(), 2u);
  // Whatever goes wrong below, the core does not outlive the test.
  struct Ender {
    test_support::ServiceLoop& loop;
    TrackedCore& core;
    ~Ender() {
      if (core.child) ::TerminateProcess(core.child->native_handle(), 1);
      for (auto& pump : core.output_pumps) {
        loop.run([&pump]() -> asio::awaitable<void> { co_await pump.join(); }());
      }
    }
  } ender{loop, *core};

  // What runs is the copy in `cores`, not the file the client named.
  const auto identity = process_identity(*core->child->id());
  ASSERT_TRUE(identity && identity->has_value());
  const auto approved = resolve_approved_core_with(config.core_path, [root = root()] {
    return result<paths::ServicePaths>(paths::service_paths_for(root));
  });
  ASSERT_TRUE(approved);
  EXPECT_EQ(fs::path(widen((*identity)->executable)), approved->approved_path);

  const auto secured = loop.run(wait_and_secure_core_ipc(config.core_ipc_path, owner, *core));
  ASSERT_TRUE(secured.has_value()) << fmt::format("{:#}", secured.error());

  ASSERT_TRUE(eventually([] {
    return memory_log_has("hello from the approved core") &&
           memory_log_has("complaint from the approved core");
  })) << fmt::format("{}", fmt::join(core_log_lines(), " | "));
  ASSERT_TRUE(flush_core_log_writer());
  const auto file = read_shared(latest_log());
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find("] hello from the approved core\n"), std::string::npos) << *file;
  EXPECT_NE(file->find("] complaint from the approved core\n"), std::string::npos) << *file;

  // Its pipe still answers: it exits when asked.
  unique_hfile client;
  for (int i = 0; i < 500 && !client; ++i) {
    client.reset(::CreateFileW(widen(config.core_ipc_path).c_str(), GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    if (!client) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client);
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(client.get(), "exit", 4, &n, nullptr));
  const auto code = loop.run(core->child->wait());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  clear_core_log();
}

// The failures before the launch: nothing is started, and the core log writer is rebuilt only
// once the core has been resolved.
TEST_F(spawn_core_test, refuses_an_unapproved_core_before_touching_the_log_writer) {
  ASSERT_TRUE(test_support::write_text_file(client() / L"quarn-pelk-alpha.exe", "client build"));
  config.core_path = path_text(client() / L"quarn-pelk-alpha.exe");
  const auto expected = resolve_approved_core_with(config.core_path, [root = root()] {
    return result<paths::ServicePaths>(paths::service_paths_for(root));
  });
  ASSERT_FALSE(expected);
  const auto before = own_children();

  const auto core = spawn(current_user_sid());
  ASSERT_FALSE(core.has_value());
  const ServiceError* service = core.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::InvalidInstallLocation);
  // Passed on as the resolver gave it: no context of its own on top.
  EXPECT_EQ(fmt::format("{:#}", core.error()), fmt::format("{:#}", expected.error()));
  EXPECT_EQ(own_children(), before);
  EXPECT_FALSE(fs::exists(latest_log()));
}

TEST_F(spawn_core_test, refuses_an_owner_without_sid_after_rebuilding_the_log_writer) {
  script("stdout: must never be written\n");
  const auto before = own_children();

  const auto core = spawn(std::nullopt);
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(fmt::format("{:#}", core.error()), "Windows core requires a Windows owner identity");
  EXPECT_EQ(core.error().find_service_error(), nullptr);
  EXPECT_EQ(own_children(), before);

  // The writer already points at the directory of this start.
  write_core_log_line(log::Level::Info, "written after the refused start");
  ASSERT_TRUE(flush_core_log_writer());
  const auto file = read_shared(latest_log());
  ASSERT_TRUE(file.has_value()) << path_text(latest_log());
  EXPECT_NE(file->find("] written after the refused start\n"), std::string::npos) << *file;
}

TEST_F(spawn_core_test, gives_the_system_error_when_the_approved_copy_cannot_run) {
  // Same content on both sides, so only the launch can fail.
  for (const fs::path& copy : {cores() / L"quarn-pelk.exe", client() / L"quarn-pelk.exe"}) {
    ASSERT_TRUE(::DeleteFileW(copy.c_str()));
    ASSERT_TRUE(test_support::write_text_file(copy, std::string(4096, '\x5a')));
  }
  const auto before = own_children();

  const auto core = spawn(current_user_sid());
  ASSERT_FALSE(core.has_value());
  ASSERT_TRUE(core.error().os_code().has_value()) << fmt::format("{:#}", core.error());
  // The system's own text, without context.
  EXPECT_EQ(fmt::format("{:#}", core.error()),
            fmt::format("{:#}", Error::os(*core.error().os_code())));
  EXPECT_EQ(core.error().find_service_error(), nullptr);
  EXPECT_EQ(own_children(), before);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
