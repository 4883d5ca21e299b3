// POST /tolm/start and DELETE /tolm/stop through the real pipe server and route table, over a
// service root of this program's own with the fake core approved under both core names. Owners
// are seeded under the file-security emulation (two SIDs, two owners); the fake core reads what
// it does from the bundle's config.yaml. Cores live on one event loop for the program's life.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/core_log.hpp"
#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "support/core_start_site.hpp"
#include "support/eventually.hpp"
#include "support/file_open_recorder.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/reply_envelope.hpp"
#include "support/seeded_owner.hpp"
#include "support/supervised_core.hpp"
#include "support/temp_directory.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

using test_support::envelope;
using test_support::PROTOCOL;
using test_support::success;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::path_text;
using test_support::CoreStartSite;
using test_support::HttpReply;
using test_support::PipeHttpClient;
using test_support::SeededOwner;

// Two distinct users, each seeded as its own owner under the file-security emulation; see owner_
// and other_.
constexpr const char* OWNER_SID = "S-1-5-21-1-2-3-1001";
constexpr const char* OTHER_SID = "S-1-5-21-1-2-3-1002";
// Valid proposed session tokens are 64 lower-case characters; the refusal cases vary the length
// and the case of TOKEN_B.
const std::string TOKEN_A(64, 'a');
const std::string TOKEN_B(64, 'b');
// An SDDL descriptor with SYSTEM as owner, seeded on the legacy entries that the start's clean-up
// walks.
constexpr const char* SYSTEM_OWNED = "O:SYD:(A;OICI;FA;;;SY)";
// The full message of the 1011 refusal that any proxy request gets on this platform.
constexpr const char* UNSUPPORTED =
    "Failed to apply owner proxy: macOS proxy configuration is unsupported on this platform";

// The reply body of a successful start without a proxy. Doubled braces are fmt escapes, so
// started_body(1) contains `"generation":1`.
std::string started_body(std::uint64_t generation) {
  return fmt::format(
      R"({{"code":0,"message":"Success","data":{{"session":{{"generation":{}}},"proxy_outcome":{{"status":"not_requested"}}}}}})",
      generation);
}

const std::string STOPPED_BODY = R"({"code":0,"message":"Core stopped successfully","data":null})";

// Every server, core and lock here runs on the one process-wide loop, so its state carries over
// between tests; SetUp and TearDown reset it.
test_support::ServiceLoop& loop() { return test_support::supervisor_loop(); }

// The fake core executable. The suite copies it under the second approved name, and install_core
// provides the default one.
fs::path fake_core() { return test_support::test_program_directory() / L"orvi-fake-core.exe"; }

// What a start request carries besides the credentials.
struct Start {
  std::string yaml;                      // the fake core's script
  std::string token = TOKEN_A;
  std::string proxy;                     // the JSON of macos_proxy; empty for none
  std::optional<std::string> core_path;  // default: the client's quarn-pelk.exe

  // Each setter returns *this, so a request reads as Start().script(...).with_token(...).
  Start& script(std::string text) {
    yaml = std::move(text);
    return *this;
  }
  Start& with_token(std::string text) {
    token = std::move(text);
    return *this;
  }
  Start& with_proxy(std::string json) {
    proxy = std::move(json);
    return *this;
  }
  Start& with_core(std::string path) {
    core_path = std::move(path);
    return *this;
  }
};

// Maps every path under `root` to its text, or to "<dir>" for a directory. Comparing two snapshots
// detects any file that was created, removed or changed. An iteration error ends the walk quietly
// with what was read so far.
std::map<std::wstring, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::wstring, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    files[p.native()] = it->is_directory() ? std::string("<dir>")
                                           : test_support::read_text_file(p);
  }
  return files;
}

class tolm_routes : public ::testing::Test {
 protected:
  // Copies the fake core both into the approved cores directory and beside the client's core, so a
  // request naming the client's alpha copy can be matched to an approved core.
  static void SetUpTestSuite() {
    CoreStartSite& s = site();
    // The second approved name, with the client's copy of it.
    const fs::path alpha = s.cores() / L"quarn-pelk-alpha.exe";
    const fs::path client_alpha = s.client_core().parent_path() / L"quarn-pelk-alpha.exe";
    for (const fs::path& copy : {alpha, client_alpha}) {
      ASSERT_TRUE(::CopyFileW(fake_core().c_str(), copy.c_str(), FALSE)) << path_text(copy);
    }
  }

  static CoreStartSite& site() { return CoreStartSite::instance(); }

  // Resets the shared state before each test: the core is installed, startup counts as reconciled,
  // core health is Running, owner files are removed, and a server with a 25 s handler deadline is
  // listening.
  void SetUp() override {
    ASSERT_TRUE(site().install_core());
    STARTUP_RECONCILED.store(true);
    set_core_health(ServiceState::Running);
    clean_state();
    ASSERT_TRUE(owner_.ok && other_.ok);
    start_server(name_, 25s);
  }

  // Servers are stopped first, so no handler is still touching the files that clean_state removes.
  // The health is reset because some tests leave it Fatal.
  void TearDown() override {
    stop_servers();
    test_support::stop_idle();
    clean_state();
    set_core_health(ServiceState::Running);
    clear_core_log();
  }

  // A server of the route table on `name`; every server of the test shares the process-wide
  // locks and the core manager.
  struct RunningServer {
    std::wstring name;
    std::unique_ptr<async::OneShotSender> shutdown;
    std::unique_ptr<async::TaskHandle<server_result<void>>> task;
  };
  // Returns only once the pipe has an open instance, so the first request cannot race the
  // listener's creation.
  void start_server(std::wstring name, std::chrono::milliseconds handler_deadline) {
    ServerConfig config = server_config_for(name);
    config.handler_deadline = handler_deadline;
    Server server(std::move(config), build_router());
    auto [shutdown_tx, shutdown_rx] = async::make_oneshot();
    auto [done_tx, done_rx] = async::make_oneshot();
    RunningServer running{name, std::make_unique<async::OneShotSender>(std::move(shutdown_tx)),
                          std::make_unique<async::TaskHandle<server_result<void>>>(async::spawn_task(
                              loop().ctx.get_executor(),
                              run_ipc_server_task(std::move(server), std::move(shutdown_rx),
                                                  std::move(done_tx))))};
    servers_.push_back(std::move(running));
    ASSERT_TRUE(test_support::eventually([&] { return open_pipe_instances(name) > 0; }));
  }

  // The shutdown is sent before the join, so each join waits for an orderly end; a join that did
  // not complete counts as a failure.
  void stop_servers() {
    for (RunningServer& server : servers_) {
      server.shutdown->send();
      auto joined = loop().run(server.task->join());
      EXPECT_TRUE(joined.completed());
    }
    servers_.clear();
  }

  // Errors are ignored, so cleaning up state that is already absent succeeds.
  void clean_state() {
    std::error_code ignored;
    fs::remove(active_owner_file(), ignored);
    fs::remove(generation_file(), ignored);
    test_support::TempDirectory::remove_tree((site().root() / L"users").native());
  }

  fs::path active_owner_file() const { return site().root() / L"active-owner.json"; }
  fs::path generation_file() const { return site().root() / L"owner-generation.json"; }
  fs::path owner_directory(const SeededOwner& o) const { return site().root() / L"users" / o.key; }
  fs::path desired_file(const SeededOwner& o) const {
    return owner_directory(o) / L"desired-state.json";
  }
  fs::path marker(const SeededOwner& o) const { return owner_directory(o) / L"legacy-cleanup-v1"; }

  HttpReply call(std::string_view method, std::string_view target, std::string_view body,
                 std::string headers = PROTOCOL) {
    return call_on(name_, method, target, body, std::move(headers));
  }
  // On a missing connection or reply, this records a failure and returns an empty HttpReply, so
  // the calling test goes on and reports its own mismatches. The 60 s read exceeds the 25 s
  // handler deadline.
  HttpReply call_on(const std::wstring& name, std::string_view method, std::string_view target,
                    std::string_view body, std::string headers = PROTOCOL) {
    auto client = PipeHttpClient::connect(name);
    if (!client) {
      ADD_FAILURE() << "cannot connect";
      return {};
    }
    EXPECT_TRUE(client->send(test_support::http_request(method, target, body, headers)));
    auto reply = client->read_reply(60s);
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no reply";
      return {};
    }
    return *reply;
  }

  // Serialises the request compactly, with macos_proxy as null. A non-empty `proxy` then replaces
  // the last `"macos_proxy":null` text with the raw JSON given, so malformed or unusual proxy
  // values reach the server unchanged.
  std::string start_payload(const Start& s) const {
    StartTolmRequest request;
    request.runtime.yaml = s.yaml;
    request.runtime.core_path = s.core_path.value_or(path_text(site().client_core()));
    request.proposed_session_token = s.token;
    std::string text =
        json::write_document(request, json::record<StartTolmRequest>, json::Style::compact);
    if (!s.proxy.empty()) {
      const auto at = text.rfind(R"("macos_proxy":null)");
      text.replace(at, std::string_view(R"("macos_proxy":null)").size(),
                   fmt::format(R"("macos_proxy":{})", s.proxy));
    }
    return text;
  }
  HttpReply start(const SeededOwner& o, const Start& s = {}) {
    return call("POST", "/tolm/start", o.body(start_payload(s)));
  }

  // Writes the credentials and session, then drops the object's closing brace and appends a raw
  // "payload" member. For example, `{…,"session":{…}}` becomes `{…,"session":{…},"payload":{}}`
  // when the payload is "{}".
  static std::string session_body(const SeededOwner& o, std::uint64_t generation,
                                  std::string_view token, std::string_view payload = "null") {
    json::Writer w;
    w.begin_object();
    w.key("credentials");
    json::write_record(w, o.credentials);
    w.key("session");
    w.begin_object();
    w.key("generation");
    w.unsigned_integer(generation);
    w.key("token");
    w.string(token);
    w.end_object();
    w.end_object();
    std::string text = w.take();
    text.pop_back();
    return fmt::format(R"({},"payload":{}}})", text, payload);
  }
  HttpReply stop(const SeededOwner& o, std::uint64_t generation, std::string_view token) {
    return call("DELETE", "/tolm/stop", session_body(o, generation, token));
  }
  HttpReply status(const SeededOwner& o) { return call("GET", "/status", o.body()); }

  // Reads the pid under the core manager's lock, so it never sees a switch half done; 0 means no
  // core is running.
  std::uint32_t core_pid() {
    return loop().run([]() -> asio::awaitable<std::uint32_t> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return manager->core_pid->load();
    }());
  }
  // Cores are started as children of this process, so its child list counts the cores running.
  static std::vector<DWORD> cores_running() {
    return test_support::children_of(::GetCurrentProcessId());
  }

  // Yields nullopt when the owner has no desired-state file. A file that exists but does not parse
  // records a failure and also yields nullopt.
  std::optional<DesiredState> desired(const SeededOwner& o) const {
    if (!fs::exists(desired_file(o))) return std::nullopt;
    const std::string text = test_support::read_text_file(desired_file(o));
    auto parsed = json::read_document<DesiredState>(text, json::record<DesiredState>);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  std::optional<ActiveOwnerState> active_owner() const {
    if (!fs::exists(active_owner_file())) return std::nullopt;
    const std::string text = test_support::read_text_file(active_owner_file());
    auto parsed = json::read_document<ActiveOwnerState>(text, json::record<ActiveOwnerState>);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  static std::vector<std::string> server_lines(const log::Capture& events, log::Level level) {
    std::vector<std::string> lines;
    for (const auto& e : events.events()) {
      if (e.level == level && e.target == server_log_target) lines.push_back(e.message);
    }
    return lines;
  }
  static bool logged(const log::Capture& events, log::Level level, std::string_view message) {
    const auto lines = server_lines(events, level);
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // Declared before owner_ and other_, whose initialisers use its path; members are built in
  // declaration order.
  test_support::TempDirectory sandbox_;
  std::wstring name_ = test_support::unique_pipe_name("tolm");
  std::vector<RunningServer> servers_;
  SeededOwner owner_{sandbox_.path(), OWNER_SID, 'a'};
  SeededOwner other_{sandbox_.path(), OTHER_SID, 'b'};
};

// ---- POST /tolm/start: the road -------------------------------------------------------------

TEST_F(tolm_routes, a_start_takes_over_from_the_same_owner_and_then_from_another) {
  log::Capture events;
  // The first start gets generation 1, and its core writes one line to stdout.
  HttpReply first = start(owner_, Start().script("stdout: first core"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, started_body(1));
  EXPECT_EQ(first.header("content-type"), "application/json");
  const std::uint32_t first_pid = core_pid();
  ASSERT_NE(first_pid, 0u);
  const HttpReply first_status = status(owner_);
  EXPECT_NE(first_status.body.find(R"("is_active":true,"active_generation":1,)"),
            std::string::npos)
      << first_status.body;
  EXPECT_NE(first_status.body.find(fmt::format(R"("core_pid":{},)", first_pid)), std::string::npos)
      << first_status.body;
  // The first start ran the legacy clean-up and wrote its marker.
  EXPECT_EQ(test_support::read_text_file(marker(owner_)), "ok\n");
  EXPECT_TRUE(logged(events, log::Level::Info, "Core started successfully"));
  EXPECT_TRUE(logged(events, log::Level::Trace, "Received StartTolm command"));
  const std::uint64_t desired_after_first = desired(owner_)->generation;

  // The same owner again, now with the other approved core: its own core is stopped and started
  // anew, and the first session ends.
  test_support::WatchedProcess first_core(first_pid);
  const std::string alpha = path_text(site().client_core().parent_path() / L"quarn-pelk-alpha.exe");
  HttpReply again = start(owner_, Start().with_token(TOKEN_B).with_core(alpha));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, started_body(2));
  const std::uint32_t second_pid = core_pid();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_TRUE(first_core.exit_code(5000).has_value());
  EXPECT_EQ(desired(owner_)->generation, desired_after_first + 2);  // stopped, then running
  // Generation 1 was replaced by generation 2, so its session is refused.
  EXPECT_EQ(stop(owner_, 1, TOKEN_A).body, envelope(1008, "owner session is stale or invalid"));
  EXPECT_EQ(core_pid(), second_pid);
  // The path of the request was not: the core's path names the approved copy.
  EXPECT_EQ(desired(owner_)->last_tolm_config->core_config.core_path,
            path_text(fs::path(test_support::final_path_of(site().cores())) /
                      L"quarn-pelk-alpha.exe"));

  // Another owner: the first one's core stops, its wish is recorded as stopped, its session ends.
  HttpReply other = start(other_, Start().with_token(TOKEN_B));
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.body, started_body(3));
  EXPECT_FALSE(desired(owner_)->core_should_be_running);
  EXPECT_TRUE(desired(other_)->core_should_be_running);
  EXPECT_EQ(active_owner()->owner_key, other_.key);
  EXPECT_EQ(stop(owner_, 2, TOKEN_B).body, envelope(1008, "owner session is stale or invalid"));
  // The first owner still authenticates, but it is no longer active.
  HttpReply logs = call("GET", "/tolm/logs", owner_.body());
  EXPECT_EQ(logs.status, 409);
  EXPECT_EQ(logs.body, envelope(1002, "owner is authenticated but is not active"));
  EXPECT_NE(core_pid(), 0u);
  // Only the new owner's core runs; the first owner's core was stopped.
  EXPECT_EQ(cores_running().size(), 1u);
}

// A core is a child of the service: no handle on the service's own files may be open to it.
TEST_F(tolm_routes, starts_open_the_services_own_files_without_inheritance) {
  // Records the files opened while this object is installed, with their handle flags.
  test_support::FileOpenRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  ASSERT_EQ(start(owner_).status, 200);
  ASSERT_EQ(start(other_, Start().with_token(TOKEN_B)).status, 200);
  std::set<std::wstring> names;
  for (const auto& open : recorder.opens()) {
    // Only disk files count; other handle types such as pipes are not checked.
    if (open.file_type != FILE_TYPE_DISK) continue;
    EXPECT_EQ(open.handle_flags & HANDLE_FLAG_INHERIT, 0u) << path_text(open.path);
    // File names are kept so the check below can confirm the state files were among the files
    // recorded.
    names.insert(fs::path(open.path).filename().native());
  }
  // The runtime record and the owner state files (written through temporaries) were among them.
  for (const std::wstring stem : {L"orvi-service.core.json", L"owner.json", L"desired-state.json",
                                  L"active-owner.json", L"owner-generation.json"}) {
    // Matched by prefix, because the writes go through temporary files whose names start with
    // these names.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [&](const std::wstring& name) { return name.starts_with(stem); }))
        << path_text(stem);
  }
}

TEST_F(tolm_routes, refusals_leave_every_file_and_the_running_core_alone) {
  ASSERT_EQ(start(owner_).status, 200);
  const std::uint32_t pid = core_pid();
  std::string upper = TOKEN_B;
  // Every character becomes 'B', so the token keeps its 64 characters and fails only on case.
  for (char& c : upper) c = 'B';
  struct Case {
    const char* label;
    Start request;
    int status;
    std::string body_start;  // the whole body unless it ends in an open message
  };
  // Refused before OWNER_AUTH_LOCK is taken: they answer while another request holds it.
  const Case before_the_lock[] = {
      {"63 characters", Start().with_token(TOKEN_B.substr(1)), 400,
       envelope(400, "Invalid proposed owner session token")},
      {"65 characters", Start().with_token(TOKEN_B + "b"), 400,
       envelope(400, "Invalid proposed owner session token")},
      {"upper case", Start().with_token(upper), 400, envelope(400, "Invalid proposed owner session token")},
      {"proxy host", Start().with_token(TOKEN_B).with_proxy(
           R"({"mode":"global","host":"proxy","port":7890,"bypass":""})"),
       422, envelope(1009, "proxy host must be an IP address")},
  };
  const auto before = snapshot_tree(site().root());
  {
    // The lock is held while these requests run. A refusal that waited for the lock would stall
    // instead of returning the expected body. The guard is released at the end of the block.
    async::MutexGuard held = loop().run(OWNER_AUTH_LOCK().lock());
    for (const Case& c : before_the_lock) {
      HttpReply reply = start(other_, c.request);
      EXPECT_EQ(reply.status, c.status) << c.label;
      EXPECT_EQ(reply.body, c.body_start) << c.label;
    }
  }
  // None of the refusals created, removed or changed any file.
  EXPECT_EQ(snapshot_tree(site().root()), before);

  // A relative core path: refused by the preparation before it creates anything.
  HttpReply relative = start(other_, Start().with_token(TOKEN_B).with_core("cores\\quarn-pelk.exe"));
  EXPECT_EQ(relative.status, 422);
  EXPECT_TRUE(relative.body.starts_with(R"({"code":1004,"message":")")) << relative.body;
  EXPECT_EQ(snapshot_tree(site().root()), before);

  // A corrupt active owner: every start fails and the file stays.
  ASSERT_TRUE(test_support::write_text_file(active_owner_file(), "{\"owner_key\": "));
  const auto corrupt = snapshot_tree(site().root());
  HttpReply unreadable = start(other_, Start().with_token(TOKEN_B));
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_TRUE(unreadable.body.starts_with(R"({"code":1,"message":"Failed to load active owner: )"))
      << unreadable.body;
  EXPECT_NE(unreadable.body.find("active-owner.json"), std::string::npos) << unreadable.body;
  // The unreadable file is left as it was, and nothing else changed either.
  EXPECT_EQ(snapshot_tree(site().root()), corrupt);

  // Through all the refusals, the first owner's core kept running as the only child.
  EXPECT_EQ(core_pid(), pid);
  EXPECT_EQ(cores_running(), std::vector<DWORD>{pid});
}

TEST_F(tolm_routes, a_proxy_request_is_refused_after_the_commit) {
  log::Capture events;
  // Any proxy mode is refused on this platform, and the refusal comes after the switch has
  // committed.
  HttpReply reply = start(owner_, Start().with_proxy(R"({"mode":"disabled"})"));
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, envelope(1011, UNSUPPORTED));
  EXPECT_NE(core_pid(), 0u);
  EXPECT_NE(status(owner_).body.find(R"("is_active":true,"active_generation":1,)"),
            std::string::npos);
  // No marker and no success log: the start stopped at the proxy step, after the commit and before
  // the clean-up.
  EXPECT_FALSE(fs::exists(marker(owner_)));
  EXPECT_FALSE(logged(events, log::Level::Info, "Core started successfully"));
  // The session it was given works.
  EXPECT_EQ(stop(owner_, 1, TOKEN_A).body, STOPPED_BODY);
}

TEST_F(tolm_routes, a_failed_core_start_or_commit_leaves_no_core_and_no_owner) {
  // The previous owner is stopped and forgotten first, whatever happens next.
  ASSERT_EQ(start(other_, Start().with_token(TOKEN_B)).status, 200);

  // The fake core exits before making its pipe, so the core start fails.
  HttpReply early_exit = start(owner_, Start().script("exit_before_pipe: 3"));
  EXPECT_EQ(early_exit.status, 422);
  EXPECT_TRUE(early_exit.body.starts_with(R"({"code":1006,"message":"Failed to start owner core: )"))
      << early_exit.body;
  // The previous owner's core was already stopped, and the failed start leaves no core behind.
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_TRUE(test_support::eventually([] { return cores_running().empty(); }));
  EXPECT_FALSE(fs::exists(active_owner_file()));
  // Both owners end up with a stopped wish, and there is no active-owner file.
  EXPECT_FALSE(desired(owner_)->core_should_be_running);
  EXPECT_FALSE(desired(other_)->core_should_be_running);

  // A generation file that is not JSON: every commit fails and rolls the start back.
  ASSERT_TRUE(test_support::write_text_file(generation_file(), "not json"));
  HttpReply uncommitted = start(owner_);
  EXPECT_EQ(uncommitted.status, 422);
  EXPECT_TRUE(
      uncommitted.body.starts_with(R"({"code":1006,"message":"Failed to commit owner state: )"))
      << uncommitted.body;
  EXPECT_NE(uncommitted.body.find("failed to parse state"), std::string::npos) << uncommitted.body;
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_TRUE(test_support::eventually([] { return cores_running().empty(); }));
  EXPECT_FALSE(fs::exists(active_owner_file()));
  EXPECT_FALSE(desired(owner_)->core_should_be_running);
  // The rollback leaves the broken generation file as it was.
  EXPECT_EQ(test_support::read_text_file(generation_file()), "not json");
}

// ---- POST /tolm/start: the legacy clean-up after the commit ----------------------------------

TEST_F(tolm_routes, the_marker_decides_whether_the_clean_up_runs_and_failures_only_warn) {
  // Each clean-up failure is logged once under this prefix while the start still succeeds.
  const std::string warn_prefix =
      "Core start committed, but legacy owner cleanup will be retried later: ";
  const fs::path legacy = owner_.app_data / L"old.log";
  // The legacy entry is seeded as a file owned by SYSTEM.
  auto seed_legacy = [&] {
    ASSERT_TRUE(test_support::write_text_file(legacy, "x"));
    ASSERT_TRUE(test_support::seed_security(legacy, SYSTEM_OWNED));
  };
  ASSERT_EQ(start(owner_).status, 200);
  ASSERT_EQ(test_support::read_text_file(marker(owner_)), "ok\n");

  // An empty marker is a marker: nothing is walked.
  ASSERT_TRUE(test_support::write_text_file(marker(owner_), ""));
  seed_legacy();
  ASSERT_EQ(start(owner_, Start().with_token(TOKEN_B)).body, started_body(2));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(test_support::read_text_file(marker(owner_)), "");

  // A directory in its place: the walk runs on every start and the marker is never written.
  ASSERT_TRUE(::DeleteFileW(marker(owner_).c_str()));
  ASSERT_TRUE(::CreateDirectoryW(marker(owner_).c_str(), nullptr));
  // Generations 3 and 4: the walk runs on both starts because a directory cannot be written as the
  // marker file.
  for (std::uint64_t generation : {3, 4}) {
    seed_legacy();
    log::Capture events;
    EXPECT_EQ(start(owner_).body, started_body(generation));
    EXPECT_FALSE(fs::exists(legacy));
    const auto warnings = server_lines(events, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(warn_prefix + "failed to persist cleanup marker: "))
        << warnings[0];
    EXPECT_TRUE(logged(events, log::Level::Info, "Core started successfully"));
  }
  ASSERT_TRUE(::RemoveDirectoryW(marker(owner_).c_str()));

  // A walk that fails: success all the same, no marker, and the next start walks again.
  seed_legacy();
  {
    // Shares read and write but not delete, so the walk cannot open the entry it means to remove.
    platform::unique_hfile held(::CreateFileW(legacy.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    log::Capture events;
    EXPECT_EQ(start(owner_).body, started_body(5));
    const auto warnings = server_lines(events, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(warn_prefix + "failed to open legacy entry ")) << warnings[0];
    EXPECT_FALSE(fs::exists(marker(owner_)));
  }
  // With the handle closed, the next start walks again, removes the entry and writes the marker.
  EXPECT_EQ(start(owner_).body, started_body(6));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test_support::read_text_file(marker(owner_)), "ok\n");
}

// A local user who never acknowledges the break of an oplock on a file of their own: neither the
// authentication nor the start's clean-up (which holds the owner lock) waits for them beyond the
// opens' pauses, and other owners are served right after.
TEST_F(tolm_routes, a_pending_oplock_break_holds_neither_the_request_nor_other_owners) {
  // Times a request and fails if it took 3 s or more.
  const auto bounded = [](auto&& request) {
    const auto started = std::chrono::steady_clock::now();
    HttpReply reply = request();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    return reply;
  };
  const fs::path token_file = owner_.app_data / std::wstring(OWNER_TOKEN_FILE_NAME);
  // Every open of the owner's token file will meet an oplock break that is never acknowledged.
  ASSERT_TRUE(test_support::seed_oplock_break(token_file, test_support::OPLOCK_BREAK_NEVER_ENDS));
  const HttpReply refused = bounded([&] { return status(owner_); });
  // Authentication gives up after the opens' pauses and answers 401; the other owner is served
  // straight after.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, envelope(1001, "owner credential path could not be opened"));
  EXPECT_EQ(status(other_).status, 200);

  // Once: the start goes on as usual.
  ASSERT_TRUE(test_support::seed_oplock_break(token_file, 1));
  const fs::path legacy = owner_.app_data / L"old.log";
  ASSERT_TRUE(test_support::write_text_file(legacy, "x"));
  ASSERT_TRUE(test_support::seed_security(legacy, SYSTEM_OWNED));
  // The clean-up's open of the legacy entry now meets an oplock break that never ends.
  ASSERT_TRUE(test_support::seed_oplock_break(legacy, test_support::OPLOCK_BREAK_NEVER_ENDS));
  log::Capture events;
  EXPECT_EQ(start(owner_).body, started_body(1));
  const auto warnings = server_lines(events, log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the entry by its final path, followed by the sharing-violation message.
  EXPECT_EQ(warnings[0],
            fmt::format("Core start committed, but legacy owner cleanup will be retried later: "
                        "failed to open legacy entry {}: {}",
                        path_text(fs::path(test_support::final_path_of(owner_.app_data)) / L"old.log"),
                        Error::os(ERROR_SHARING_VIOLATION).message()));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(marker(owner_)));
  // The start's job has ended and the owner lock is free: another owner is answered at once.
  const HttpReply other_status = bounded([&] { return status(other_); });
  EXPECT_EQ(other_status.status, 200) << other_status.body;
}

TEST_F(tolm_routes, a_root_that_changed_owner_after_authentication_is_not_walked) {
  const fs::path legacy = owner_.app_data / L"old.log";
  ASSERT_TRUE(test_support::write_text_file(legacy, "x"));
  ASSERT_TRUE(test_support::seed_security(legacy, SYSTEM_OWNED));
  const fs::path root(test_support::final_path_of(owner_.app_data));

  // The root changes hands while the core is being started, after the credentials were checked.
  const auto before = cores_running();
  log::Capture events;
  // Runs on another thread; the core delays its pipe by 1.5 s, which leaves time to change the
  // root's owner.
  auto reply = std::async(std::launch::async,
                          [&] { return start(owner_, Start().script("pipe_delay_ms: 1500")); });
  // A new child exists only once authentication has passed and the core has been launched.
  ASSERT_TRUE(test_support::new_child(before).has_value());
  // The root's owner becomes OTHER_SID, with full access for Everyone, so it no longer belongs to
  // the owner who authenticated.
  ASSERT_TRUE(test_support::seed_security(owner_.app_data, fmt::format("O:{}D:(A;;FA;;;WD)", OTHER_SID)));
  // The start still succeeds; only the clean-up is refused, with one warning that names the root's
  // final path.
  EXPECT_EQ(reply.get().body, started_body(1));
  EXPECT_EQ(server_lines(events, log::Level::Warn),
            std::vector<std::string>{fmt::format(
                "Core start committed, but legacy owner cleanup will be retried later: "
                "application data root {} is not owned by the authenticated owner",
                path_text(root))});
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(marker(owner_)));
}

// ---- POST /tolm/start: the handler deadline ---------------------------------------------------

TEST_F(tolm_routes, a_start_past_its_deadline_still_ends_its_switch_before_others_pass) {
  // Starts go to a server whose handlers have 4 s; the core makes its pipe long after that.
  const std::wstring hurried = test_support::unique_pipe_name("tolm-hurried");
  // A second server on its own pipe; every server here shares the process-wide locks and the core
  // manager.
  start_server(hurried, 4000ms);
  // Built once and sent twice, so both attempts carry generation-less credentials and the same
  // core delay of 7 s.
  const std::string body = owner_.body(start_payload(Start().script("pipe_delay_ms: 7000")));
  HttpReply late = call_on(hurried, "POST", "/tolm/start", body);
  // The handler timed out after 4 s, while the switch, which goes on after the timeout, is still
  // starting the core.
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.body, "Handler timeout");
  EXPECT_EQ(cores_running().size(), 1u) << "the switch should still be starting the core";
  EXPECT_FALSE(fs::exists(active_owner_file()));

  // The next request that authorises waits for the end of the switch and sees it committed.
  HttpReply after = status(owner_);
  const std::uint32_t pid = core_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_NE(after.body.find(R"("is_active":true,"active_generation":1,)"), std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find(fmt::format(R"("core_pid":{},)", pid)), std::string::npos)
      << after.body;
  EXPECT_TRUE(desired(owner_)->core_should_be_running);

  // With a commit that fails as well: rolled back before anyone passes.
  ASSERT_EQ(stop(owner_, 1, TOKEN_A).body, STOPPED_BODY);
  // With the generation file broken, the late switch's commit fails.
  ASSERT_TRUE(test_support::write_text_file(generation_file(), "not json"));
  HttpReply rolled_back = call_on(hurried, "POST", "/tolm/start", body);
  EXPECT_EQ(rolled_back.status, 408);
  HttpReply inactive = status(owner_);
  // The switch was rolled back before the status request could authorise: the owner is inactive
  // and no core runs.
  EXPECT_NE(inactive.body.find(R"("is_active":false,"active_generation":null,)"),
            std::string::npos)
      << inactive.body;
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_TRUE(test_support::eventually([] { return cores_running().empty(); }));
  EXPECT_FALSE(fs::exists(active_owner_file()));
  EXPECT_FALSE(desired(owner_)->core_should_be_running);
}

// ---- POST /tolm/start: two at once ------------------------------------------------------------

TEST_F(tolm_routes, two_owners_starting_together_take_turns_and_the_later_one_stays) {
  // Both starts run at once on two threads, and each core delays its pipe by 500 ms.
  auto first = std::async(std::launch::async, [&] {
    return start(owner_, Start().script("pipe_delay_ms: 500"));
  });
  auto second = std::async(std::launch::async, [&] {
    return start(other_, Start().script("pipe_delay_ms: 500").with_token(TOKEN_B));
  });
  const HttpReply a = first.get();
  const HttpReply b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // The start that ran second got generation 2. Its body tells which owner that was, and the other
  // start must have got generation 1.
  const bool a_later = a.body == started_body(2);
  EXPECT_EQ(a_later ? b.body : a.body, started_body(1));
  const SeededOwner& later = a_later ? owner_ : other_;
  const SeededOwner& earlier = a_later ? other_ : owner_;
  // The later owner is active with one core, and the earlier owner's wish was recorded as stopped.
  EXPECT_EQ(active_owner()->owner_key, later.key);
  EXPECT_EQ(active_owner()->generation, 2u);
  EXPECT_TRUE(desired(later)->core_should_be_running);
  EXPECT_FALSE(desired(earlier)->core_should_be_running);
  EXPECT_EQ(cores_running().size(), 1u);
}

// ---- DELETE /tolm/stop ------------------------------------------------------------------------

TEST_F(tolm_routes, the_active_owner_stops_its_core_for_good) {
  ASSERT_EQ(start(owner_, Start().script("stdout: a line")).status, 200);
  const std::uint32_t pid = core_pid();
  test_support::WatchedProcess core(pid);
  // The core's output has reached the core log, so the stop's clearing of that log can be checked.
  ASSERT_TRUE(test_support::eventually([] { return !core_log_lines().empty(); }));
  const auto generation_bytes = test_support::read_text_file(generation_file());
  const auto active_bytes = test_support::read_text_file(active_owner_file());
  const std::uint64_t desired_generation = desired(owner_)->generation;

  // Refusals first: each leaves the core and the owner alone.
  struct Case {
    const char* label;
    std::string body;
    std::string headers;
    int status;
    std::string reply;
  };
  const std::string stale = envelope(1008, "owner session is stale or invalid");
  // Each case differs from a valid stop in one respect: the generation, the token, the owner's
  // credentials or the protocol header.
  const Case refusals[] = {
      {"stale generation", session_body(owner_, 0, TOKEN_A), PROTOCOL, 422, stale},
      {"wrong token", session_body(owner_, 1, TOKEN_B), PROTOCOL, 422, stale},
      {"another owner", session_body(other_, 1, TOKEN_A), PROTOCOL, 422, stale},
      {"protocol", session_body(owner_, 1, TOKEN_A), "X-Orvi-Service-Protocol: 2.4\r\n", 422,
       envelope(1007, "service protocol version does not match")},
  };
  for (const Case& c : refusals) {
    HttpReply reply = call("DELETE", "/tolm/stop", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.reply) << c.label;
  }
  // A payload other than null is rejected with 400.
  HttpReply not_null = call("DELETE", "/tolm/stop", session_body(owner_, 1, TOKEN_A, "{}"));
  EXPECT_EQ(not_null.status, 400);
  EXPECT_TRUE(core.running());
  EXPECT_EQ(test_support::read_text_file(active_owner_file()), active_bytes);

  log::Capture events;
  HttpReply stopped = stop(owner_, 1, TOKEN_A);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, STOPPED_BODY);
  EXPECT_EQ(stopped.header("content-type"), "application/json");
  EXPECT_TRUE(logged(events, log::Level::Trace, "Received StopTolm command"));
  EXPECT_TRUE(logged(events, log::Level::Info, "Core stopped successfully"));
  EXPECT_TRUE(core.exit_code(5000).has_value());
  EXPECT_EQ(core_pid(), 0u);
  // The stop cleared the core log.
  EXPECT_TRUE(core_log_lines().empty());
  EXPECT_FALSE(fs::exists(active_owner_file()));
  const auto after = desired(owner_);
  EXPECT_FALSE(after->core_should_be_running);
  EXPECT_TRUE(after->last_tolm_config.has_value());
  EXPECT_TRUE(after->last_writer_config.has_value());
  // Stopping rewrites the owner's desired state once, keeping the last configurations. The
  // owner-generation file is left unchanged.
  EXPECT_EQ(after->generation, desired_generation + 1);
  EXPECT_EQ(test_support::read_text_file(generation_file()), generation_bytes);

  // No owner is active any more.
  EXPECT_EQ(stop(owner_, 1, TOKEN_A).body, stale);
  EXPECT_EQ(desired(owner_)->generation, desired_generation + 1);
}

TEST_F(tolm_routes, an_active_owner_file_that_cannot_be_removed_makes_the_core_side_fatal) {
  ASSERT_EQ(start(owner_).status, 200);
  const auto service_paths = paths::resolve_service_paths();
  ASSERT_TRUE(service_paths);
  const fs::path file = desired::active_owner_path(*service_paths);
  {
    // Shares read and write but not delete, so the stop cannot remove the active-owner file.
    platform::unique_hfile held(::CreateFileW(file.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    HttpReply reply = stop(owner_, 1, TOKEN_A);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, envelope(1, fmt::format("Failed to clear active owner: failed to remove "
                                                  "active owner {}",
                                                  path_text(file))));
  }
  // The core was still stopped and its wish recorded as stopped, but the file remains, and the
  // core side is marked Fatal.
  EXPECT_EQ(core_health(), ServiceState::Fatal);
  EXPECT_EQ(core_pid(), 0u);
  EXPECT_FALSE(desired(owner_)->core_should_be_running);
  EXPECT_TRUE(fs::exists(active_owner_file()));
}

// ---- A core that cannot be ended --------------------------------------------------------------

TEST_F(tolm_routes, a_core_that_cannot_be_ended_keeps_its_owner_active) {
  ASSERT_EQ(start(owner_).status, 200);
  const std::uint32_t pid = core_pid();
  const auto owner_desired = test_support::read_text_file(desired_file(owner_));
  const auto active_bytes = test_support::read_text_file(active_owner_file());
  const auto generation_bytes = test_support::read_text_file(generation_file());
  {
    // While this object lives, ending process `pid` fails with ERROR_GEN_FAILURE.
    test_support::ArmedTerminationFailure armed(pid, ERROR_GEN_FAILURE);
    // The takeover must stop the first owner's core first; since it cannot, nothing changes for
    // either owner.
    HttpReply taken_over = start(other_, Start().with_token(TOKEN_B));
    EXPECT_EQ(taken_over.status, 422);
    EXPECT_TRUE(taken_over.body.starts_with(
        R"({"code":1006,"message":"Failed to stop the previous owner core: )"))
        << taken_over.body;
    EXPECT_EQ(test_support::read_text_file(active_owner_file()), active_bytes);
    EXPECT_EQ(test_support::read_text_file(generation_file()), generation_bytes);
    EXPECT_EQ(test_support::read_text_file(desired_file(owner_)), owner_desired);
    EXPECT_FALSE(fs::exists(desired_file(other_)));

    HttpReply stopped = stop(owner_, 1, TOKEN_A);
    EXPECT_EQ(stopped.status, 503);
    EXPECT_TRUE(stopped.body.starts_with(R"({"code":1,"message":"Failed to stop core: )"))
        << stopped.body;
    // The outermost context only: the system error underneath is not repeated.
    EXPECT_EQ(stopped.body.find("(os error"), std::string::npos) << stopped.body;
    EXPECT_EQ(test_support::read_text_file(active_owner_file()), active_bytes);
    EXPECT_EQ(test_support::read_text_file(desired_file(owner_)), owner_desired);
    // The failed stop leaves the core running and its owner active.
    EXPECT_TRUE(test_support::process_running(pid));
  }
  // Once it can be ended, the owner stops it as usual.
  EXPECT_EQ(stop(owner_, 1, TOKEN_A).body, STOPPED_BODY);
  EXPECT_FALSE(test_support::process_running(pid));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
