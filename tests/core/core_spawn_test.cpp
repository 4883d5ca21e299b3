#include "core/core_spawn.hpp"

#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "core/async/task.hpp"
#include "core/core_log.hpp"
#include "core/log.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/process.hpp"
#include "support/child_process.hpp"
#include "support/service_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::narrow;
using platform::unique_hfile;
using platform::widen;

using Loop = test_support::ServiceLoop;
using test_support::current_user_sid;

// One run of the fake core: its directory, its script and a control pipe name of its own.
struct FakeCoreRun {
  test::TempDir dir{"fake-core"};
  CoreConfig config;

  FakeCoreRun() {
    static std::atomic<int> counter{0};
    config.core_path = narrow(test_support::program_directory()) + "\\orvi-fake-core.exe";
    config.core_ipc_path = fmt::format("\\\\.\\pipe\\orvi-test-core-{}-{}",
                                       ::GetCurrentProcessId(), counter.fetch_add(1));
    config.config_path = dir.file("config.yaml");
    config.config_dir = dir.path();
  }
  void script(std::string_view text) { test::write_file(config.config_path, text); }

};

// A launched test core, ended when the test ends however it ends: terminated when it still runs,
// its readers awaited.
class LaunchedCore {
 public:
  LaunchedCore(Loop& loop, const CoreConfig& config, const std::string& owner_sid)
      : loop_(loop),
        core_(launch_core_process(loop.ctx.get_executor(), config.core_path,
                                  core_arguments(config), owner_sid)) {}
  ~LaunchedCore() {
    if (!core_) return;
    if (core_->child) ::TerminateProcess(core_->child->native_handle(), 1);
    for (auto& pump : core_->output_pumps) {
      loop_.run([&pump]() -> asio::awaitable<void> { co_await pump.join(); }());
    }
  }
  LaunchedCore(const LaunchedCore&) = delete;
  LaunchedCore& operator=(const LaunchedCore&) = delete;

  bool has_value() const { return core_.has_value(); }
  const Error& error() const { return core_.error(); }
  TrackedCore& operator*() { return *core_; }
  TrackedCore* operator->() { return &*core_; }

 private:
  Loop& loop_;
  result<TrackedCore> core_;
};

bool memory_log_has(const std::string& line) {
  const auto lines = core_log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using test_support::eventually;

// A client connection to a pipe; the server may be between two instances for a moment.
unique_hfile open_pipe(const std::string& pipe, DWORD access) {
  unique_hfile h;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!h && std::chrono::steady_clock::now() < deadline) {
    h.reset(::CreateFileW(widen(pipe).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) std::this_thread::sleep_for(10ms);
  }
  return h;
}

struct AceView {
  std::string sid;
  ACCESS_MASK mask = 0;
  BYTE type = 0;
};

struct PipeSecurity {
  std::vector<AceView> entries;
  bool protected_dacl = false;
};

// The DACL of a pipe, read through a connection of its own.
std::optional<PipeSecurity> read_pipe_security(const std::string& pipe) {
  const unique_hfile h = open_pipe(pipe, READ_CONTROL);
  if (!h) return std::nullopt;
  PACL dacl = nullptr;
  platform::unique_security_descriptor descriptor;
  if (::GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, descriptor.put()) != ERROR_SUCCESS ||
      dacl == nullptr) {
    return std::nullopt;
  }
  PipeSecurity security;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::nullopt;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    security.entries.push_back(
        {platform::sid_text(const_cast<DWORD*>(&allowed->SidStart)).value_or("?"),
         allowed->Mask, allowed->Header.AceType});
  }
  const auto control = platform::descriptor_control(descriptor.get());
  security.protected_dacl = control && (*control & SE_DACL_PROTECTED) != 0;
  return security;
}

// Whether a protected DACL set on an existing pipe keeps its flag here (Wine drops it).
bool platform_keeps_protected_pipe_dacl() {
  const std::string name = fmt::format("\\\\.\\pipe\\orvi-test-protect-{}", ::GetCurrentProcessId());
  unique_hfile server(::CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
  unique_hfile second(::CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
  auto descriptor = platform::security_descriptor_from_sddl(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  if (!descriptor) return false;
  const auto dacl = platform::read_descriptor_dacl(descriptor->get());
  if (!dacl) return false;
  ::SetSecurityInfo(server.get(), SE_KERNEL_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, dacl->acl, nullptr);
  const auto security = read_pipe_security(name);
  return security && security->protected_dacl;
}

TEST(owner_core_pipe_sddl, writes_one_canonical_sid) {
  const auto sddl = owner_core_pipe_sddl("S-1-5-21-1-2-3-1000");
  ASSERT_TRUE(sddl.has_value()) << fmt::format("{:#}", sddl.error());
  EXPECT_EQ(*sddl, "D:P(A;;GA;;;S-1-5-21-1-2-3-1000)(A;;GA;;;SY)(A;;GA;;;BA)");
  // An alias is written as the SID it stands for.
  EXPECT_EQ(owner_core_pipe_sddl("BU").value(),
            "D:P(A;;GA;;;S-1-5-32-545)(A;;GA;;;SY)(A;;GA;;;BA)");
  // A SID text with descriptor text behind it never adds an entry.
  const auto injected = owner_core_pipe_sddl("S-1-5-21-1-2-3-1000)(A;;GA;;;WD");
  if (injected) {
    EXPECT_EQ(injected->find("WD"), std::string::npos) << *injected;
  }
  EXPECT_FALSE(owner_core_pipe_sddl("not a sid").has_value());
}

// The whole road: a core that creates its pipe a little later, with a looser descriptor than it
// was told, ends up with its pipe restricted to the owner, its output in the memory log and the
// descriptor it was told in its environment.
TEST(wait_and_secure_core_ipc, secures_the_pipe_of_the_core_it_launched) {
  const std::string owner = current_user_sid();
  ASSERT_FALSE(owner.empty());
  clear_core_log();
  log::Capture capture;
  Loop loop;
  FakeCoreRun run;
  run.script(
      "print_environment: LISTEN_NAMEDPIPE_SDDL\n"
      "stdout: hello from stdout\n"
      "stderr: hello from stderr\n"
      "pipe_delay_ms: 700\n"
      "pipe_sddl: D:(A;;GA;;;WD)(A;;GA;;;SY)\n");
  LaunchedCore core(loop, run.config, owner);
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  ASSERT_TRUE(core->child && core->child->id());
  ASSERT_EQ(core->output_pumps.size(), 2u);

  const auto secured =
      loop.run(wait_and_secure_core_ipc(run.config.core_ipc_path, owner, *core));
  ASSERT_TRUE(secured.has_value()) << fmt::format("{:#}", secured.error());
  EXPECT_EQ(capture.find(log::Level::Info, "Secured core IPC pipe for owner SID",
                         manager_log_target).size(),
            1u);

  const auto security = read_pipe_security(run.config.core_ipc_path);
  ASSERT_TRUE(security.has_value());
  ASSERT_EQ(security->entries.size(), 3u);
  const char* expected_sids[] = {owner.c_str(), "S-1-5-18", "S-1-5-32-544"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(security->entries[i].sid, expected_sids[i]) << i;
    EXPECT_EQ(security->entries[i].type, ACCESS_ALLOWED_ACE_TYPE) << i;
    const ACCESS_MASK mask = security->entries[i].mask;
    EXPECT_TRUE(mask == GENERIC_ALL || mask == FILE_ALL_ACCESS) << i << ": " << mask;
  }
  if (platform_keeps_protected_pipe_dacl()) {
    EXPECT_TRUE(security->protected_dacl);
  }

  EXPECT_TRUE(eventually([&] {
    return memory_log_has("hello from stdout") && memory_log_has("hello from stderr") &&
           memory_log_has("LISTEN_NAMEDPIPE_SDDL=" + owner_core_pipe_sddl(owner).value());
  })) << fmt::format("{}", fmt::join(core_log_lines(), " | "));

  // The core still serves its pipe: it can be told to exit.
  const unique_hfile client = open_pipe(run.config.core_ipc_path, GENERIC_WRITE);
  ASSERT_TRUE(client);
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(client.get(), "exit", 4, &n, nullptr));
  const auto code = loop.run(core->child->wait());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(core->child->id().has_value());  // reaped
  clear_core_log();
}

// A core that ends before its pipe exists: the wait fails with its exit status, and only after
// both readers have taken every line it wrote.
TEST(wait_and_secure_core_ipc, reports_a_core_that_exits_first_with_all_of_its_lines) {
  struct Case {
    std::uint32_t code;
    const char* status;
  };
  for (const auto& c : {Case{3, "exit code: 3"}, Case{0xC0000005, "exit code: 0xc0000005"}}) {
    SCOPED_TRACE(c.status);
    clear_core_log();
    log::Capture capture;
    Loop loop;
    FakeCoreRun run;
    std::string script;
    for (int i = 0; i < 60; ++i) script += fmt::format("stdout: out {}\n", i);
    for (int i = 0; i < 30; ++i) script += fmt::format("stderr: err {}\n", i);
    script += fmt::format("exit_before_pipe: {}\n", c.code);
    run.script(script);
    LaunchedCore core(loop, run.config, current_user_sid());
    ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());

    const auto secured =
        loop.run(wait_and_secure_core_ipc(run.config.core_ipc_path, current_user_sid(), *core));
    ASSERT_FALSE(secured.has_value());
    EXPECT_EQ(fmt::format("{:#}", secured.error()),
              fmt::format("core exited before its IPC endpoint became ready: {}", c.status));
    EXPECT_TRUE(core->output_pumps.empty());  // awaited and gone
    const auto lines = core_log_lines();
    EXPECT_EQ(lines.size(), 90u);
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(memory_log_has(fmt::format("out {}", i))) << i;
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(memory_log_has(fmt::format("err {}", i))) << i;
    for (const auto& event : capture.events()) {
      EXPECT_NE(event.level, log::Level::Warn) << event.message;
    }
  }
  clear_core_log();
}

TEST(wait_and_secure_core_ipc, refuses_a_pipe_served_by_another_process) {
  Loop loop;
  FakeCoreRun run;
  run.script("no_pipe: true\n");
  // The test's own server at the core's pipe name.
  unique_hfile impostor(::CreateNamedPipeW(widen(run.config.core_ipc_path).c_str(),
                                           PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
  ASSERT_TRUE(impostor);
  LaunchedCore core(loop, run.config, current_user_sid());
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  const std::uint32_t core_pid = *core->child->id();

  const auto secured =
      loop.run(wait_and_secure_core_ipc(run.config.core_ipc_path, current_user_sid(), *core));
  ASSERT_FALSE(secured.has_value());
  EXPECT_EQ(fmt::format("{:#}", secured.error()),
            fmt::format("core IPC pipe server PID {} did not match spawned core PID Some({})",
                        ::GetCurrentProcessId(), core_pid));
  EXPECT_EQ(core->output_pumps.size(), 2u);  // the core runs on; the caller ends it
}

TEST(wait_and_secure_core_ipc, gives_up_on_a_pipe_that_never_appears) {
  Loop loop;
  FakeCoreRun run;
  run.script("no_pipe: true\n");
  LaunchedCore core(loop, run.config, current_user_sid());
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());

  const auto started = std::chrono::steady_clock::now();
  const auto secured = loop.run(detail::wait_and_secure_core_ipc(
      run.config.core_ipc_path, current_user_sid(), *core, 400ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(secured.has_value());
  EXPECT_EQ(fmt::format("{}", secured.error()), "core IPC pipe did not become ready within 400ms");
  EXPECT_EQ(secured.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_GE(waited, 400ms);
  EXPECT_TRUE(core->child->id().has_value());  // the exit wait was dropped, nothing reaped
}

TEST(wait_and_secure_core_ipc, refuses_without_a_child_or_an_owner_sid) {
  Loop loop;
  TrackedCore empty;
  const auto no_child =
      loop.run(wait_and_secure_core_ipc("\\\\.\\pipe\\unused", current_user_sid(), empty));
  ASSERT_FALSE(no_child.has_value());
  EXPECT_EQ(fmt::format("{:#}", no_child.error()), "core process is unavailable during startup");

  FakeCoreRun run;
  run.script("no_pipe: true\n");
  LaunchedCore core(loop, run.config, current_user_sid());
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  const auto no_sid =
      loop.run(wait_and_secure_core_ipc(run.config.core_ipc_path, std::nullopt, *core));
  ASSERT_FALSE(no_sid.has_value());
  EXPECT_EQ(fmt::format("{:#}", no_sid.error()),
            "Windows core IPC path received a non-Windows owner");
}

// Ends the descendants that fake cores announced in the memory log ("descendant <pid>").
struct KillDescendants {
  ~KillDescendants() {
    for (const auto& line : core_log_lines()) {
      if (line.rfind("descendant ", 0) != 0 || line.rfind("descendant line ", 0) == 0) continue;
      platform::unique_handle descendant(
          ::OpenProcess(PROCESS_TERMINATE, FALSE, std::stoul(line.substr(11))));
      if (descendant) ::TerminateProcess(descendant.get(), 1);
    }
  }
};

// A descendant of the core that inherited its output keeps the pipes open after the core has
// gone: the readers are given 2 s together, then aborted, and the wait still ends.
TEST(wait_and_secure_core_ipc, bounds_the_wait_for_output_held_open_by_a_descendant) {
  clear_core_log();
  log::Capture capture;
  Loop loop;
  FakeCoreRun run;
  run.script(
      "spawn_descendant_ms: 30000\n"
      "stdout: before the exit\n"
      "exit_before_pipe: 0\n");
  LaunchedCore core(loop, run.config, current_user_sid());
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  // Leave nothing running, whatever the outcome (the guard goes before the
  // core, whose readers it would otherwise keep waiting).
  const KillDescendants kill_descendants;

  const auto started = std::chrono::steady_clock::now();
  const auto secured =
      loop.run(wait_and_secure_core_ipc(run.config.core_ipc_path, current_user_sid(), *core));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(secured.has_value());
  EXPECT_EQ(fmt::format("{:#}", secured.error()),
            "core exited before its IPC endpoint became ready: exit code: 0");
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(capture.find(log::Level::Warn,
                         "Failed to finish reading exited core output: output readers did not "
                         "finish within 2s",
                         manager_log_target).size(),
            1u);
  EXPECT_TRUE(memory_log_has("before the exit"));
}

// The id in the core's "descendant <pid>" line in the memory log; 0 for none.
DWORD descendant_pid() {
  for (const auto& line : core_log_lines()) {
    if (line.rfind("descendant ", 0) == 0 && line.rfind("descendant line ", 0) != 0) {
      return static_cast<DWORD>(std::stoul(line.substr(11)));
    }
  }
  return 0;
}

// The highest k of the "descendant line <k>" lines in the memory log; 0 for none.
unsigned long last_descendant_line() {
  unsigned long last = 0;
  for (const auto& line : core_log_lines()) {
    if (line.rfind("descendant line ", 0) == 0) last = std::max(last, std::stoul(line.substr(16)));
  }
  return last;
}

// A start aborted while the readers of its exited core drain: the readers end with it (a
// descendant that goes on writing reaches no log), and no time-out is reported, since none
// happened.
TEST(wait_and_secure_core_ipc, aborted_during_the_drain_stops_the_readers) {
  clear_core_log();
  log::Capture capture;
  Loop loop;
  FakeCoreRun run;
  run.script(
      "spawn_descendant_ms: 30000\n"
      "descendant_line_every_ms: 50\n"
      "exit_before_pipe: 0\n");
  LaunchedCore core(loop, run.config, current_user_sid());
  ASSERT_TRUE(core.has_value()) << fmt::format("{:#}", core.error());
  const KillDescendants kill_descendants;

  auto start = async::spawn_task(
      loop.ctx.get_executor(),
      wait_and_secure_core_ipc(run.config.core_ipc_path, current_user_sid(), *core));
  // The core writes its descendant's id and exits at once; once the start has seen the exit, it
  // drains the readers (it has taken them from the core) for at most 2 s. The abort comes right
  // then, not after the descendant's own lines: a busy machine can take longer than the drain's
  // limit to show them. The loop has one thread, so the readers are looked at between its steps.
  ASSERT_TRUE(eventually([] { return descendant_pid() != 0; }));
  ASSERT_TRUE(eventually([&] {
    return loop.run([&]() -> asio::awaitable<bool> { co_return core->output_pumps.empty(); }());
  }));
  start.abort();
  const auto joined = loop.run(start.join());
  EXPECT_TRUE(joined.aborted()) << joined.error_text();

  const unsigned long at_abort = last_descendant_line();
  // Past the drain's 2 s deadline: the descendant writes on, and a reader left running would have
  // logged more by then.
  std::this_thread::sleep_for(2500ms);
  const platform::unique_handle descendant(::OpenProcess(SYNCHRONIZE, FALSE, descendant_pid()));
  ASSERT_TRUE(descendant);
  EXPECT_EQ(::WaitForSingleObject(descendant.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(last_descendant_line(), at_abort);
  EXPECT_TRUE(capture.find(log::Level::Warn,
                           "Failed to finish reading exited core output: output readers did not "
                           "finish within 2s",
                           manager_log_target).empty());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
