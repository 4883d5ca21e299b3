// orvi-service-test run from a console: the mode decision, the banner, the pipe server's answers,
// the restore of the core that the active owner wants, an owner's start and stop of its core, a
// second instance, the log's colours, and the shutdown on Ctrl+C, through the program's own
// output and its pipe. The real service root of the test prefix, with the fake core approved as
// quarn-pelk.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/desired.hpp"
#include "core/handshake.hpp"
#include "core/json.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "management/session_token.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/processes.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_program.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::narrow;
using test_support::ServiceProgram;

constexpr const char* OWNER_SID = "S-1-5-21-1-2-3-1001";
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An environment variable of this process, and so of the programs it starts, for a scope.
class ScopedVariable {
 public:
  // Reads the old value into a 256-character buffer, where GetEnvironmentVariableW returns 0 for
  // an unset variable and a size of 256 or more when it does not fit. In either case previous_
  // stays empty, so the destructor deletes the variable instead of restoring it. A null value
  // deletes the variable for the scope.
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[256];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 256);
    if (n > 0 && n < 256) previous_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value);
  }
  // Puts back the value seen at construction, or removes the variable when there was none (or it
  // was too long to read).
  ~ScopedVariable() {
    ::SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a
  // literal.
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

// Members are built in declaration order, so store_ and sandbox_ exist before owner_, which is
// seeded inside sandbox_.path(). Each test gets its own store, sandbox and seeded owner.
class service_program : public ::testing::Test {
 protected:
  // The default security must be set before the paths are resolved. The cleanup then removes what
  // an earlier run left, before the fake core is installed as the approved quarn-pelk.exe under
  // the root's cores directory.
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    auto resolved = paths::resolve_service_paths();
    ASSERT_TRUE(resolved) << resolved.error().chain();
    paths_ = *resolved;
    clean_state();
    fs::create_directories(paths_.root / L"cores");
    const fs::path fake = test_support::test_program_directory() / L"orvi-fake-core.exe";
    // FALSE lets the copy overwrite a quarn-pelk.exe that survived an earlier run.
    ASSERT_TRUE(::CopyFileW(fake.c_str(), (paths_.root / L"cores" / L"quarn-pelk.exe").c_str(),
                            FALSE));
    // The client's copy: copies keep the last-write time, so it matches the approved one.
    fs::create_directories(sandbox_ / L"client");
    ASSERT_TRUE(::CopyFileW(fake.c_str(), client_core().c_str(), FALSE));
    // owner_ was seeded when the fixture was built, before SetUp ran, so its result can only be
    // checked here.
    ASSERT_TRUE(owner_.ok);
  }
  void TearDown() override { clean_state(); }

  // Errors are ignored, so a missing file or directory is not a failure; the same routine serves
  // both SetUp and TearDown.
  void clean_state() {
    std::error_code ignored;
    for (const wchar_t* file : {L"active-owner.json", L"owner-generation.json"}) {
      fs::remove(paths_.root / file, ignored);
    }
    fs::remove_all(paths_.root / L"users", ignored);
    fs::remove_all(paths_.root / L"cores", ignored);
    fs::remove(paths_.core_record_file, ignored);
  }

  // The client's core keeps the approved file name quarn-pelk.exe, but lives in the sandbox
  // instead of the service root.
  fs::path client_core() const { return sandbox_ / L"client" / L"quarn-pelk.exe"; }

  // The seeded owner as the active one; its desired state asks for the core or not.
  void seed_active_owner(bool core_wanted) {
    // The active record carries generation 4 and only the hash of TOKEN. The console test expects
    // that 4 back as active_generation from /status.
    const ActiveOwnerState active{owner_.key, WindowsIdentity{owner_.sid},
                                  narrow(owner_.app_data.native()), 4,
                                  *management::hash_session_token(TOKEN)};
    ASSERT_TRUE(test_support::write_text_file(
        paths_.root / L"active-owner.json",
        json::write_document(active, json::record<ActiveOwnerState>, json::Style::pretty)));
    // The 3 here is what the restore test later finds in the log line "desired state generation
    // 3". With core_wanted false, no last configuration is stored, so nothing is restored.
    DesiredState desired{core_wanted, std::nullopt, std::nullopt, 3, 1'700'000'000};
    if (core_wanted) {
      const fs::path run = sandbox_ / L"run";
      fs::create_directories(run);
      fs::create_directories(sandbox_ / L"logs");
      ASSERT_TRUE(test_support::write_text_file(run / L"config.yaml", ""));
      TolmConfig config;
      config.core_config.core_path = narrow(client_core().native());
      // The current process id in the pipe name keeps test runs in different processes from
      // sharing one core pipe.
      config.core_config.core_ipc_path =
          fmt::format("\\\\.\\pipe\\orvi-test-program-core-{}", ::GetCurrentProcessId());
      config.core_config.config_dir = narrow(run.native());
      config.core_config.config_path = narrow((run / L"config.yaml").native());
      // The logs go to the sandbox, with 1 << 20 = 1048576 as the second field.
      config.log_config = WriterConfig{narrow((sandbox_ / L"logs").native()), 1 << 20, 3};
      desired.last_tolm_config = config;
    }
    // The desired state is kept per owner, under users\<owner key> in the service root.
    const fs::path owner_dir = paths_.root / L"users" / owner_.key;
    fs::create_directories(owner_dir);
    ASSERT_TRUE(test_support::write_text_file(
        owner_dir / L"desired-state.json",
        json::write_document(desired, json::record<DesiredState>, json::Style::pretty)));
  }

  // Every request carries the magic handshake header and protocol 2.5. A failed connection or a
  // missing reply is recorded as a non-fatal failure, and a default HttpReply is returned so the
  // caller's checks fail instead of reading an empty optional.
  static test_support::HttpReply call(std::string_view method, std::string_view target,
                                      std::string_view body = {}) {
    const std::string headers =
        fmt::format("{}: {}\r\nX-Orvi-Service-Protocol: 2.5\r\nContent-Type: application/json\r\n",
                    MAGIC_HEADER, HANDSHAKE_SENTENCE);
    auto client = test_support::PipeHttpClient::connect(L"\\\\.\\pipe\\orvi-service", 10s);
    if (!client) {
      ADD_FAILURE() << method << " " << target << ": no connection";
      return {};
    }
    client->send(test_support::http_request(method, target, body, headers));
    auto reply = client->read_reply();
    if (!reply) ADD_FAILURE() << method << " " << target << ": no reply";
    return reply.value_or(test_support::HttpReply{});
  }

  // Waits until the program serves its pipe.
  static void await_serving(ServiceProgram& program) {
    // Checked first, so a program that never started reports its start errors instead of a timeout
    // on the line.
    ASSERT_TRUE(program.started()) << program.start_errors();
    ASSERT_TRUE(program.wait_for_line("IPC server started successfully")) << program.transcript();
  }

  // Ctrl+C, then the program's end.
  static DWORD interrupt(ServiceProgram& program) {
    // EXPECT instead of ASSERT, because this helper returns a value; the exit code is still
    // collected when Ctrl+C could not be sent.
    EXPECT_TRUE(program.ctrl_c());
    return program.exit_code();
  }

  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  paths::ServicePaths paths_;
  // The owner is seeded from the sandbox path and OWNER_SID; owner_.body() and owner_.credentials
  // give the request bodies later used on the pipe.
  test_support::SeededOwner owner_{sandbox_.path(), OWNER_SID, 'a'};
};

// An ESC character marks a colour escape sequence, so this tells whether NO_COLOR took effect on
// the raw output.
bool has_escape(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find('\x1b') != std::string::npos) return true;
  }
  return false;
}

TEST_F(service_program, serves_from_a_console_until_ctrl_c) {
  seed_active_owner(false);
  // NO_COLOR=1 for the first instance, so its raw lines are checked to have no escapes at the end.
  ScopedVariable no_color(L"NO_COLOR", L"1");
  ServiceProgram program;
  await_serving(program);

  const std::vector<std::string> opening{
      "orvi_service: Not running as a service, starting in standalone mode.",
      "orvi_service: Orvi Tools Service - Standalone Mode",
      fmt::format("orvi_service: Current process PID: {}", program.pid()),
  };
  auto messages = program.messages();
  ASSERT_GE(messages.size(), opening.size());
  // The first three messages must match exactly and in order, which also pins the PID line to the
  // program's own process id.
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3), opening);
  ASSERT_TRUE(program.index_of("Starting IPC server..."));
  EXPECT_LT(*program.index_of("Current process PID"), *program.index_of("Starting IPC server..."));
  EXPECT_TRUE(program.wait_for_line("HTTP IPC Server listening on \\\\.\\pipe\\orvi-service"));

  const auto magic = call("GET", "/magic");
  EXPECT_EQ(magic.status, 200);
  EXPECT_EQ(magic.body, MAGIC_GREETING);
  const auto version = call("GET", "/version");
  EXPECT_EQ(version.status, 200);
  // The protocol reported by /version must be epoch 2, revision 5, the same 2.5 that call() sends
  // in its header.
  EXPECT_NE(version.body.find(R"("protocol":{"epoch":2,"revision":5})"), std::string::npos)
      << version.body;
  const auto installation =
      call("POST", "/installation", R"([{"name":"quarn-pelk.exe"}])");
  EXPECT_EQ(installation.status, 200);
  EXPECT_NE(installation.body.find(
                R"({"name":"quarn-pelk.exe","availability":{"state":"ready"}})"),
            std::string::npos)
      << installation.body;
  const auto status = call("GET", "/status", owner_.body());
  EXPECT_EQ(status.status, 200);
  // active_generation 4 is the generation written into active-owner.json by seed_active_owner.
  EXPECT_NE(status.body.find(R"("is_active":true,"active_generation":4,"service_state":"Running")"),
            std::string::npos)
      << status.body;

  // A second instance, with colours: it finds the first on the pipe and ends without failure.
  {
    // Removes NO_COLOR for this block only; at its end the variable returns to "1", so the first
    // program's checks still apply.
    ScopedVariable colours(L"NO_COLOR", nullptr);
    ServiceProgram second;
    ASSERT_TRUE(second.started()) << second.start_errors();
    // Exit code 0, no "Service shutdown complete." line, and the "reachable" message together show
    // that the second instance left the first alone.
    EXPECT_EQ(second.exit_code(), 0u) << second.transcript();
    EXPECT_TRUE(second.index_of("Existing service owner is reachable")) << second.transcript();
    EXPECT_FALSE(second.index_of("Service shutdown complete.")) << second.transcript();
    EXPECT_TRUE(has_escape(second.raw_lines()));
  }
  // The first instance still answers and keeps its pid file after the second has ended.
  EXPECT_EQ(call("GET", "/magic").status, 200);
  EXPECT_TRUE(fs::exists(paths_.pid_file));

  EXPECT_EQ(interrupt(program), 0u) << program.transcript();
  const std::vector<std::string> closing{
      "orvi_service: Received Ctrl+C",
      "tolm_quarn_service_ipc::core::server: Shutdown signal received. Stopping IPC server...",
      "tolm_quarn_service_ipc::core::server::pipe_server: Server shutdown requested",
      "orvi_service: Service shutdown complete.",
      "tolm_quarn_service_ipc::core::owner: Released service owner lock: " +
          narrow(paths_.owner_lock_file.native()),
  };
  // Each closing line must exist and come after the one before it; previous starts empty, so the
  // first line is only checked for presence.
  std::optional<std::size_t> previous;
  for (const auto& line : closing) {
    const auto at = program.index_of(line);
    ASSERT_TRUE(at) << line << "\n" << program.transcript();
    if (previous) {
      EXPECT_LT(*previous, *at) << line;
    }
    previous = at;
  }
  // Releasing the owner lock must be the very last message.
  EXPECT_EQ(program.messages().back(), closing.back());
  EXPECT_FALSE(fs::exists(paths_.pid_file));
  EXPECT_FALSE(has_escape(program.raw_lines()));
}

// seed_active_owner(true) stores a configuration whose core_path is the client's copy. The program
// is expected to start that core on its own at startup.
TEST_F(service_program, restores_the_wanted_core_and_stops_it_before_the_server) {
  seed_active_owner(true);
  ScopedVariable colours(L"NO_COLOR", nullptr);  // the tests' environment sets it
  ServiceProgram program;
  await_serving(program);
  ASSERT_TRUE(program.index_of("Restoring core from desired state generation 3"))
      << program.transcript();
  // Exactly one child process must exist, and that child is the restored core.
  const std::vector<DWORD> cores = test_support::children_of(program.pid());
  ASSERT_EQ(cores.size(), 1u) << program.transcript();
  platform::unique_handle core(::OpenProcess(SYNCHRONIZE, FALSE, cores.front()));
  ASSERT_TRUE(core);
  // The handle is opened before the interrupt, so the later wait observes this very process even
  // if its pid is reused. A 0 ms wait returning WAIT_TIMEOUT means the core is still running.
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(has_escape(program.raw_lines()));

  EXPECT_EQ(interrupt(program), 0u) << program.transcript();
  // After Ctrl+C the same handle must be signalled, so the core ended together with the service.
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), WAIT_OBJECT_0) << "the core outlived the service";
  const auto killed = program.index_of("Successfully killed child");
  const auto shutdown = program.index_of("Server shutdown requested");
  ASSERT_TRUE(killed && shutdown) << program.transcript();
  // The core must be killed before the pipe server's shutdown is requested.
  EXPECT_LT(*killed, *shutdown);
  EXPECT_TRUE(program.index_of("Service shutdown complete.")) << program.transcript();
  EXPECT_FALSE(fs::exists(paths_.core_record_file));
}

// No owner is seeded as active here, so the first start through the pipe creates generation 1.
TEST_F(service_program, starts_reports_and_stops_an_owners_core_on_its_pipe) {
  ServiceProgram program;
  await_serving(program);

  StartTolmRequest request;
  request.runtime.core_path = narrow(client_core().native());
  request.proposed_session_token = TOKEN;
  const auto started = call("POST", "/tolm/start",
                            owner_.body(json::write_document(request, json::record<StartTolmRequest>,
                                                             json::Style::compact)));
  EXPECT_EQ(started.status, 200) << program.transcript();
  // The reply body is compared exactly, including generation 1 and a proxy outcome of
  // not_requested.
  EXPECT_EQ(started.body,
            R"({"code":0,"message":"Success","data":{"session":{"generation":1},"proxy_outcome":{"status":"not_requested"}}})");
  const std::vector<DWORD> cores = test_support::children_of(program.pid());
  ASSERT_EQ(cores.size(), 1u) << program.transcript();
  platform::unique_handle core(::OpenProcess(SYNCHRONIZE, FALSE, cores.front()));
  ASSERT_TRUE(core);

  const auto status = call("GET", "/status", owner_.body());
  EXPECT_NE(status.body.find(R"("is_active":true,"active_generation":1,)"), std::string::npos)
      << status.body;
  // The reported core_pid must be the pid of the program's only child.
  EXPECT_NE(status.body.find(fmt::format(R"("core_pid":{},)", cores.front())), std::string::npos)
      << status.body;

  // The stop body is built by hand: the owner's credentials, the session from the start
  // (generation 1 and the raw TOKEN), and a null payload.
  json::Writer w;
  w.begin_object();
  w.key("credentials");
  json::write_record(w, owner_.credentials);
  w.key("session");
  w.begin_object();
  w.key("generation");
  w.unsigned_integer(1);
  w.key("token");
  w.string(TOKEN);
  w.end_object();
  w.key("payload");
  w.null();
  w.end_object();
  const auto stopped = call("DELETE", "/tolm/stop", w.take());
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"code":0,"message":"Core stopped successfully","data":null})");
  // The core must end within 5000 ms of the stop reply, and the active owner record must then be
  // gone.
  EXPECT_EQ(::WaitForSingleObject(core.get(), 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(fs::exists(paths_.root / L"active-owner.json"));

  EXPECT_EQ(interrupt(program), 0u) << program.transcript();
}

TEST_F(service_program, a_failure_at_the_owner_lock_ends_with_the_error_and_exit_code_1) {
  // A file where the runtime directory must be.
  std::error_code ignored;
  // Removing the runtime directory first lets the write put a plain file at its path. The owner
  // lock cannot then be created beneath it.
  fs::remove_all(paths_.runtime_dir, ignored);
  ASSERT_TRUE(test_support::write_text_file(paths_.runtime_dir, "not a directory"));
  // Deletes that file when the test ends, even after a failed ASSERT, so later tests in the prefix
  // do not find it. The runtime directory is not recreated here.
  struct Restore {
    fs::path file;
    ~Restore() { ::DeleteFileW(file.c_str()); }
  } restore{paths_.runtime_dir};

  ServiceProgram program;
  ASSERT_TRUE(program.started()) << program.start_errors();
  // The program must fail by itself with exit code 1; no Ctrl+C is sent.
  EXPECT_EQ(program.exit_code(), 1u) << program.transcript();
  EXPECT_TRUE(program.index_of("orvi_service: Current process PID")) << program.transcript();
  const auto error = program.index_of("Error: ");
  ASSERT_TRUE(error) << program.transcript();
  // index_of finds the text anywhere in a message, so this checks that the error message begins
  // with "Error: ".
  EXPECT_TRUE(program.messages()[*error].starts_with("Error: ")) << program.transcript();
  // The failure must come before the IPC server starts, so there is no shutdown message either.
  EXPECT_FALSE(program.index_of("Starting IPC server...")) << program.transcript();
  EXPECT_FALSE(program.index_of("Service shutdown complete.")) << program.transcript();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
