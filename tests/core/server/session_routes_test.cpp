// PUT /writer, PUT /system-proxy, PUT /tolm/stage-runtime and GET /tolm/runtime-file through the
// real pipe server and route table, against a service root of the program's own in which the
// fake core runs for the active owner. The owner is made active as a start leaves it: its
// generation committed and its core started, then its session committed and its desired state
// asking for the core. A second owner is authenticated but not active.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/core_log_file.hpp"
#include "core/core_start.hpp"
#include "core/debug_format.hpp"
#include "core/desired.hpp"
#include "core/installation.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/runtime_generation/lifecycle.hpp"
#include "core/runtime_generation/readback.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "support/core_start_site.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/reply_envelope.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/supervised_core.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

using test_support::envelope;
using test_support::PROTOCOL;
using test_support::success;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::path_text;
using platform::widen;
using test_support::CoreStartSite;
using test_support::HttpReply;
using test_support::PipeHttpClient;
using test_support::read_text_file;
using test_support::SeededOwner;
using test_support::write_text_file;

// OWNER_SID seeds owner_, whom activate_owner makes the active owner. OTHER_SID seeds other_, who
// is never committed, so other_ stands for an owner who can authenticate but whose session every
// route must refuse.
constexpr const char* OWNER_SID = "S-1-5-21-1-2-3-1001";
constexpr const char* OTHER_SID = "S-1-5-21-1-2-3-1002";
// TOKEN is the session token committed for the active owner in activate_owner and sent in every
// proof(). OTHER_TOKEN has the same length and form, so the "wrong token" caller is refused for
// not matching, not for being malformed.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* OTHER_TOKEN = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::uint64_t MiB = 1024 * 1024;

// Encodes text as a complete JSON string literal, quotes and escapes included, so that paths with
// backslashes can be spliced into hand-built bodies and expected replies; C:\x becomes "C:\\x".
std::string json_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// Two lowercase digits per byte, matching the "hex" field of the runtime-file reply. Going through
// unsigned char keeps a high byte from being sign-extended, so 0xff gives "ff" and the three bytes
// 00 0a ff give "000aff".
std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Bytes that no simple encoding error keeps intact.
std::string pattern_bytes(std::size_t size) {
  // Each byte is the top eight bits of a 32-bit linear congruential step. Unsigned wrap-around is
  // defined, so every call with the same size returns the same bytes, and an expected chunk can be
  // cut from the same string the file was written from.
  std::string bytes(size, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

bool present(const fs::path& path) {
  // True for files and directories alike. Any failure to read the attributes, not only a missing
  // path, counts as absent.
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names and sizes of the files in a directory.
std::map<std::wstring, std::uintmax_t> listing(const fs::path& directory) {
  std::map<std::wstring, std::uintmax_t> files;
  // The error code is ignored: a missing or unreadable directory gives an empty map instead of
  // throwing. Subdirectories appear with size 0, so only their names take part in a comparison.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    files[entry.path().filename().native()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return files;
}

// What GET /tolm/runtime-file reports as "mtime_ns" for a file.
std::optional<std::uint64_t> mtime_ns_of(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Fails to nullopt when the attributes cannot be read. Otherwise the two 32-bit halves of the
  // last-write FILETIME are joined into one 64-bit count and converted by the same
  // unix_nanoseconds the route uses, so expected values match to the nanosecond.
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return runtime_generation::unix_nanoseconds(
      (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime);
}

std::string field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  // A missing field yields a visible marker instead of an empty string, so a comparison with "0"
  // or "2" fails with a readable value.
  return "<absent>";
}

// Each test gets its own pipe server on a unique name, running the full route table on loop_, and
// an active owner whose fake core is running. TearDown undoes all of this so that the next test
// starts from an empty users directory.
class session_routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The approved fake core must be installed before install_second_core copies into the site's
    // directories. Health is set to Running and leftover owner state is removed before the seeded
    // owners are checked.
    ASSERT_TRUE(site.install_core());
    install_second_core();
    STARTUP_RECONCILED.store(true);
    set_core_health(ServiceState::Running);
    clean_state();
    ASSERT_TRUE(owner_.ok && other_.ok);

    // The server runs through run_ipc_server_task with a one-shot shutdown receiver. The sender is
    // kept in shutdown_ so TearDown can end the task and then join it.
    Server server(server_config_for(name_), build_router());
    auto [shutdown_tx, shutdown_rx] = async::make_oneshot();
    auto [done_tx, done_rx] = async::make_oneshot();
    shutdown_ = std::make_unique<async::OneShotSender>(std::move(shutdown_tx));
    task_ = std::make_unique<async::TaskHandle<server_result<void>>>(async::spawn_task(
        loop_.ctx.get_executor(),
        run_ipc_server_task(std::move(server), std::move(shutdown_rx), std::move(done_tx))));
    // Waits until the pipe has at least one listening instance, so the first call cannot connect
    // before the server is accepting.
    ASSERT_TRUE(test_support::eventually([&] { return open_pipe_instances(name_) > 0; }));

    // The owner's app data holds the sources of the bundle's assets. CreateDirectoryW fails on an
    // existing directory, which holds only because sandbox_ is a fresh temporary directory for
    // each test.
    for (const wchar_t* dir : {L"app", L"app\\rules"}) {
      ASSERT_TRUE(::CreateDirectoryW((owner_.app_data / dir).c_str(), nullptr));
    }
    ASSERT_TRUE(write_text_file(source_file(L"geo.dat"), "geo-data"));
    ASSERT_TRUE(write_text_file(source_file(L"rules\\site.dat"), "site-rules"));
    bundle_.yaml = "stdout: core of the active owner\n";
    // The bundle names the site's client core, which resolve_approved_core accepts; its two assets
    // map source paths onto geo.dat and rules/site.dat inside the generation.
    bundle_.core_path = path_text(site.client_core());
    bundle_.assets = {{source(L"geo.dat"), "geo.dat"}, {source(L"rules\\site.dat"), "rules/site.dat"}};
    // The provider destinations are the only files GET /tolm/runtime-file may read. The
    // runtime-file test fills them with a large file, an empty file, a directory and an old
    // timestamp, and uses sub/CONFIG.YAML for a declared name that resolves to a file the
    // generation owns.
    bundle_.remote_providers = {
        {"providers/a.yaml", "https://example.test/a"},
        {"providers/b.yaml", "https://example.test/b"},
        {"providers/big.bin", "https://example.test/big"},
        {"providers/empty.yaml", "https://example.test/empty"},
        {"providers/old.yaml", "https://example.test/old"},
        {"providers/dir", "https://example.test/dir"},
        {"sub/CONFIG.YAML", "https://example.test/config"},
    };
    activate_owner();
  }

  void TearDown() override {
    // The shutdown is sent and the server task joined before the core is stopped. The join is
    // expected to report completion.
    shutdown_->send();
    auto joined = loop_.run(task_->join());
    EXPECT_TRUE(joined.completed());
    const auto stopped = loop_.run(test_support::stop_core_now());
    EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
    // The core log writer lets go of the owner's file, so that the owner's directory can go.
    const auto moved = configure_core_log_writer(WriterConfig{path_text(site.logs()), 1 << 20, 3});
    EXPECT_TRUE(moved) << moved.error().chain();
    // Runs after the log writer has been moved to the site's logs, because remove_all of the users
    // directory cannot delete a log file that is still held open.
    clean_state();
  }

  void install_second_core() {
    const fs::path fake = test_support::test_program_directory() / L"orvi-fake-core.exe";
    // The fake core is copied under a second name into the cores directory and next to the client
    // core, giving an approvable core path that differs from the running one. FALSE lets CopyFileW
    // overwrite the copies made by an earlier test.
    for (const fs::path& copy : {site.cores() / L"quarn-pelk-alpha.exe", second_client_core()}) {
      ASSERT_TRUE(::CopyFileW(fake.c_str(), copy.c_str(), FALSE)) << path_text(copy);
    }
  }
  fs::path second_client_core() const { return site.client_core().parent_path() / L"quarn-pelk-alpha.exe"; }

  void clean_state() {
    // Errors are ignored, so absent files are not a failure. Removing users clears each owner's
    // directory, runtime generation, logs and desired state at once.
    std::error_code ignored;
    fs::remove(site.root() / L"active-owner.json", ignored);
    fs::remove(site.root() / L"owner-generation.json", ignored);
    fs::remove_all(site.root() / L"users", ignored);
  }

  fs::path source_file(const wchar_t* relative) const { return owner_.app_data / L"app" / relative; }
  std::string source(const wchar_t* relative) const {
    // The path placed in the bundle goes through final_path_of the app directory, whereas
    // source_file is the path the test writes to.
    return path_text(fs::path(test_support::final_path_of(owner_.app_data / L"app")) / relative);
  }

  fs::path owner_directory() const { return desired::owner_users_path(site.paths(), owner_.key); }
  // The generation, the logs and the desired state all sit in the owner's directory under users,
  // which is why clean_state's single remove_all clears them.
  fs::path generation() const { return owner_directory() / L"runtime"; }
  fs::path logs() const { return owner_directory() / L"logs"; }
  fs::path desired_path() const { return owner_directory() / L"desired-state.json"; }

  // As a start leaves the owner: the generation committed and the core started with the
  // TolmConfig a start decides, then the session and the desired state committed.
  void activate_owner() {
    ::CreateDirectoryW((site.root() / L"users").c_str(), nullptr);
    // The result for users is not checked because another step may already have made it. The owner
    // and logs directories must be new, since clean_state removed them.
    ASSERT_TRUE(::CreateDirectoryW(owner_directory().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(logs().c_str(), nullptr));
    auto authenticated = authenticate_owner(owner_.credentials);
    ASSERT_TRUE(authenticated) << authenticated.error().chain();
    authenticated_ = *authenticated;
    // The approved path, not the bundle's text, goes into the TolmConfig, as a start would do.
    const auto approved = resolve_approved_core(bundle_.core_path);
    ASSERT_TRUE(approved) << approved.error().chain();
    TolmConfig config;
    config.core_config.core_path = path_text(approved->approved_path);
    // Process id and tick count make the core's pipe name differ between concurrent test runs and
    // between successive tests in one run.
    config.core_config.core_ipc_path = fmt::format("\\\\.\\pipe\\orvi-test-session-{}-{}",
                                                   ::GetCurrentProcessId(), ::GetTickCount64());
    // The owner's logs with 10485760 bytes (10 MiB) and 8 files; the writer tests compare the
    // stored configuration against what PUT /writer replaces here.
    config.log_config = WriterConfig{path_text(logs()), 10485760, 8};
    auto prepared = loop_.run(runtime_generation::prepare_runtime_generation(
        authenticated_, owner_directory(), bundle_, *approved, std::move(config)));
    ASSERT_TRUE(prepared) << prepared.error().chain();
    prepared_ = std::move(*prepared);
    // The TolmConfig returned by the preparation is kept as running_, not the local one, because
    // the stage and writer tests compare config paths and core config against what the core
    // actually runs with.
    running_ = prepared_->tolm_config;
    // The core is started before the session is committed, and the desired state is written last,
    // as a start leaves them. generation_ keeps the committed session generation that proof()
    // sends.
    auto started = loop_.run(commit_and_start_core(prepared_, authenticated_));
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    auto committed = loop_.run(desired::commit_active_owner(
        owner_.key, WindowsIdentity{owner_.sid}, path_text(authenticated_.app_data_root), TOKEN));
    ASSERT_TRUE(committed) << committed.error().chain();
    generation_ = *committed;
    // Records that the core should be running with running_; the writer tests read this back and
    // check that only the log config and generation change.
    auto wished = loop_.run(desired::persist_running_desired_state(owner_.key, running_));
    ASSERT_TRUE(wished) << wished.error().chain();
    // Kept so each test can check that a route neither restarted nor stopped the core.
    pid_ = core_pid();
    ASSERT_NE(pid_, 0u);
  }

  std::uint32_t core_pid() {
    return loop_.run([]() -> asio::awaitable<std::uint32_t> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return manager->core_pid->load();
    }());
  }

  // The session envelope of `o` with `proof` and `payload` (JSON).
  static std::string session_body(const SeededOwner& o, const OwnerSessionProof& proof,
                                  std::string_view payload) {
    // Writes the credentials and the session record as one object, drops its final '}' and appends
    // the payload before closing again: {"credentials":…,"session":…} becomes
    // {"credentials":…,"session":…,"payload":<payload>}. This relies on the writer ending its
    // output with that brace, and payload must already be JSON text.
    json::Writer w;
    w.begin_object();
    w.key("credentials");
    json::write_record(w, o.credentials);
    w.key("session");
    json::write_record(w, proof);
    w.end_object();
    std::string text = w.take();
    text.pop_back();
    return fmt::format(R"({},"payload":{}}})", text, payload);
  }
  // The committed generation with TOKEN, so body() makes a session the routes accept as long as
  // the owner stays active.
  OwnerSessionProof proof() const { return OwnerSessionProof{generation_, TOKEN}; }
  std::string body(std::string_view payload) const { return session_body(owner_, proof(), payload); }

  // Opens a new pipe connection for each request. When connecting or reading fails, the test is
  // marked failed and a default-constructed reply is returned, so the caller's own expectations
  // fail too instead of crashing.
  HttpReply call(std::string_view method, std::string_view target, std::string_view request_body) {
    auto client = PipeHttpClient::connect(name_);
    if (!client) {
      ADD_FAILURE() << "cannot connect";
      return {};
    }
    EXPECT_TRUE(client->send(test_support::http_request(method, target, request_body, PROTOCOL)));
    auto reply = client->read_reply();
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no reply";
      return {};
    }
    return *reply;
  }

  static std::string bundle_json(const RuntimeBundle& bundle) {
    // Compact document of the whole RuntimeBundle record, in the shape PUT /tolm/stage-runtime
    // takes as its payload.
    return json::write_document(bundle, json::record<RuntimeBundle>, json::Style::compact);
  }
  HttpReply stage(const RuntimeBundle& bundle) {
    return call("PUT", "/tolm/stage-runtime", body(bundle_json(bundle)));
  }
  HttpReply read_file(std::string_view destination, std::uint64_t offset = 0) {
    // The destination is JSON-quoted, so a destination written with backslashes reaches the route
    // unchanged.
    return call("GET", "/tolm/runtime-file",
                body(fmt::format(R"({{"destination":{},"offset":{}}})", json_text(destination), offset)));
  }
  static std::string writer_json(std::string_view directory, std::uint64_t size, std::uint64_t files) {
    // The PUT /writer payload. The writer tests show the directory is not honoured: the stored and
    // applied configuration always point at the owner's logs.
    return fmt::format(R"({{"directory":{},"max_log_size":{},"max_log_files":{}}})", json_text(directory),
                       size, files);
  }

  // A provider cache as the core writes it, with its directories.
  void write_cache(const wchar_t* relative, std::string_view content) const {
    const fs::path file = generation() / relative;
    // Parent directories are created first, so nested destinations can be written as the core
    // would write them, independent of whether the generation already has them.
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_text_file(file, content)) << path_text(file);
  }

  std::optional<DesiredState> stored_desired() const {
    // nullopt when no desired state is stored. A parse failure counts as a non-fatal test failure
    // and also gives nullopt.
    if (!present(desired_path())) return std::nullopt;
    auto parsed = json::read_document<DesiredState>(read_text_file(desired_path()),
                                                    json::record<DesiredState>);
    EXPECT_TRUE(parsed) << parsed.error().chain();
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  // Members are initialised in declaration order: sandbox_ must come before owner_ and other_,
  // whose initialisers use its path, and loop_ before anything run on it.
  CoreStartSite& site = CoreStartSite::instance();
  test_support::TempDirectory sandbox_;
  test_support::ServiceLoop loop_;
  std::wstring name_ = test_support::unique_pipe_name("session-routes");
  std::unique_ptr<async::OneShotSender> shutdown_;
  std::unique_ptr<async::TaskHandle<server_result<void>>> task_;
  // Both owners are seeded in the same sandbox; only owner_ is activated in SetUp.
  SeededOwner owner_{sandbox_.path(), OWNER_SID, 'a'};
  SeededOwner other_{sandbox_.path(), OTHER_SID, 'b'};
  RuntimeBundle bundle_;
  AuthenticatedOwner authenticated_;
  // Empty until prepare_runtime_generation succeeds; commit_and_start_core then takes the prepared
  // runtime.
  std::optional<runtime_generation::PreparedRuntime> prepared_;
  TolmConfig running_;
  // Zero until activate_owner commits the session, after which generation_ ± 1 gives the stale and
  // next-generation proofs.
  std::uint64_t generation_ = 0;
  std::uint32_t pid_ = 0;
};

// ---- Every session route -----------------------------------------------------------------

TEST_F(session_routes, a_stale_session_a_wrong_token_or_another_owner_gets_1008_and_changes_nothing) {
  // The cache is written first because the changed bundle moves the URL of providers/a.yaml, which
  // an accepted stage would discard; its survival shows the stage was refused.
  write_cache(L"providers\\a.yaml", "cache a");
  RuntimeBundle changed = bundle_;
  changed.yaml = "changed: true\n";
  changed.remote_providers[0].url = "https://example.test/a2";
  changed.assets.pop_back();
  // Each payload below would change something if accepted: the log directory, the proxy, the
  // configuration with its cache and asset, or a read of the cache.
  struct Route {
    const char* method;
    const char* target;
    std::string payload;
  };
  const Route routes[] = {
      {"PUT", "/writer", writer_json("C:\\elsewhere", 4096, 2)},
      {"PUT", "/system-proxy", R"({"mode":"disabled"})"},
      {"PUT", "/tolm/stage-runtime", bundle_json(changed)},
      {"GET", "/tolm/runtime-file", R"({"destination":"providers/a.yaml","offset":0})"},
  };
  struct Caller {
    const char* label;
    std::function<std::string(std::string_view)> body;
  };
  // A generation one behind or one ahead, a wrong token, and an owner who authenticates but is not
  // active must each get the same 1008 envelope, so the reply does not tell which check failed.
  const Caller callers[] = {
      {"stale generation",
       [&](std::string_view p) { return session_body(owner_, {generation_ - 1, TOKEN}, p); }},
      {"next generation",
       [&](std::string_view p) { return session_body(owner_, {generation_ + 1, TOKEN}, p); }},
      {"wrong token",
       [&](std::string_view p) { return session_body(owner_, {generation_, OTHER_TOKEN}, p); }},
      {"owner not active",
       [&](std::string_view p) { return session_body(other_, {generation_, TOKEN}, p); }},
  };
  const std::string desired_before = read_text_file(desired_path());
  const std::string config_before = read_text_file(generation() / L"config.yaml");
  const std::string manifest_before = read_text_file(generation() / L".runtime-manifest.json");
  // Flushing first puts pending lines on disk, so the log listing compares sizes that the requests
  // alone could change.
  ASSERT_TRUE(flush_core_log_writer());
  const auto logs_before = listing(logs());
  const auto generation_before = listing(generation());
  // Four routes times four callers give sixteen requests, each expected to be refused as 422 with
  // code 1008.
  for (const Route& route : routes) {
    for (const Caller& caller : callers) {
      HttpReply reply = call(route.method, route.target, caller.body(route.payload));
      EXPECT_EQ(reply.status, 422) << route.target << " " << caller.label;
      EXPECT_EQ(reply.body, envelope(1008, "owner session is stale or invalid"))
          << route.target << " " << caller.label;
    }
  }
  // Nothing moved: same core, same desired state, configuration, manifest, cache and listings, and
  // no directory made at the path named in the writer payload.
  EXPECT_EQ(core_pid(), pid_);
  EXPECT_TRUE(test_support::process_running(pid_));
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
  EXPECT_EQ(read_text_file(generation() / L"config.yaml"), config_before);
  EXPECT_EQ(read_text_file(generation() / L".runtime-manifest.json"), manifest_before);
  EXPECT_EQ(read_text_file(generation() / L"providers\\a.yaml"), "cache a");
  EXPECT_EQ(listing(generation()), generation_before);
  // Flushed again so that any line a refused request logged would already show in the listing's
  // sizes.
  ASSERT_TRUE(flush_core_log_writer());
  EXPECT_EQ(listing(logs()), logs_before);
  EXPECT_FALSE(present(L"C:\\elsewhere"));
}

// ---- PUT /writer ---------------------------------------------------------------------------

TEST_F(session_routes, writer_goes_to_the_owners_logs_and_into_the_stored_configuration) {
  // The named directory lies inside the sandbox, so honouring it would leave a visible directory
  // there.
  const std::string elsewhere = path_text(sandbox_ / L"elsewhere");
  const DesiredState before = *stored_desired();
  // The reply spells "Writer" with a capital, the log message does not; exactly one info event is
  // expected under the server's log target.
  log::Capture events;
  HttpReply reply = call("PUT", "/writer", body(writer_json(elsewhere, 4096, 2)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":0,"message":"Update Writer successfully","data":null})");
  EXPECT_EQ(events.find(log::Level::Info, "Update writer successfully", server_log_target).size(), 1u);

  // The applied configuration replaces the requested directory with the owner's logs and keeps the
  // requested size and file count.
  const WriterConfig effective{path_text(logs()), 4096, 2};
  const auto after = stored_desired();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->core_should_be_running);
  EXPECT_EQ(after->last_writer_config, effective);
  ASSERT_TRUE(after->last_tolm_config.has_value());
  EXPECT_EQ(after->last_tolm_config->log_config, effective);
  // The core config and "should be running" are carried over untouched and only the generation
  // moves on by one, e.g. from 1 to 2.
  EXPECT_EQ(after->last_tolm_config->core_config, running_.core_config);
  EXPECT_EQ(after->generation, before.generation + 1);

  // The writer now writes the owner's file; nothing went to the named directory.
  write_core_log_line(log::Level::Info, "after the writer change");
  // A line written after the change must land in service_latest.log in the owner's logs, and the
  // core keeps running under the same process.
  ASSERT_TRUE(flush_core_log_writer());
  EXPECT_NE(read_text_file(logs() / L"service_latest.log").find("after the writer change"),
            std::string::npos);
  EXPECT_FALSE(present(sandbox_ / L"elsewhere"));
  EXPECT_EQ(core_pid(), pid_);
}

TEST_F(session_routes, writer_without_a_desired_state_writes_a_new_one_stopped) {
  // With no desired state to carry over, the writer route writes a new one with the core not
  // wished running, no TolmConfig and generation 1, even though the core itself is still running.
  ASSERT_TRUE(::DeleteFileW(desired_path().c_str()));
  HttpReply reply = call("PUT", "/writer", body(writer_json("x", 1 << 20, 3)));
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto stored = stored_desired();
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->core_should_be_running);
  EXPECT_FALSE(stored->last_tolm_config.has_value());
  EXPECT_EQ(stored->last_writer_config, (WriterConfig{path_text(logs()), 1 << 20, 3}));
  EXPECT_EQ(stored->generation, 1u);
}

TEST_F(session_routes, writer_limits_out_of_bounds_are_applied_clamped_and_stored_as_requested) {
  // A size of 1 and a file count of UINT64_MAX are stored exactly as sent, while the writer
  // applies them clamped, as the file counts below show.
  HttpReply reply = call("PUT", "/writer", body(writer_json("x", 1, UINT64_MAX)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":0,"message":"Update Writer successfully","data":null})");
  const auto stored = stored_desired();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->last_writer_config, (WriterConfig{path_text(logs()), 1, UINT64_MAX}));

  // Output for more than twenty files at the smallest size the writer applies (1 MiB).
  const std::string line(1000, 'x');
  // 22 × 1024 lines of 1000 bytes plus their prefixes is over 22 MiB, more than twenty files of 1
  // MiB.
  for (int i = 0; i < 22 * 1024; ++i) write_core_log_line(log::Level::Info, line);
  ASSERT_TRUE(flush_core_log_writer());
  // The current file and sixteen rotated ones, once the background clean-up has caught up.
  std::map<std::wstring, std::uintmax_t> files;
  // Seventeen files, the current one and sixteen rotated: the requested count is applied as
  // sixteen. Old files are removed in the background, hence the wait.
  EXPECT_TRUE(test_support::eventually([&] {
    files = listing(logs());
    return files.size() == 17;
  })) << files.size() << " files";
  for (const auto& [name, size] : files) {
    if (name == L"service_latest.log") continue;
    // A file rotates at a line boundary, so it may fall short of 1 MiB by up to two lines with 32
    // bytes of prefix each: 1048576 − 2 × 1032 = 1046512 at least.
    EXPECT_GE(size, (1u << 20) - 2 * (line.size() + 32)) << platform::narrow(name);
    EXPECT_LE(size, 1u << 20) << platform::narrow(name);
  }
}

TEST_F(session_routes, writer_without_max_log_files_is_a_body_failure) {
  const std::string desired_before = read_text_file(desired_path());
  // A payload without max_log_files fails to parse with a 400 naming the field, before anything is
  // applied or stored.
  HttpReply reply = call("PUT", "/writer", body(R"({"directory":"x","max_log_size":4096})"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"code":400,"message":"Invalid JSON: JSON serialization error: Failed to parse request JSON: missing field `max_log_files`)"))
      << reply.body;
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
}

TEST_F(session_routes, writer_that_cannot_be_reconfigured_answers_503_and_leaves_the_desired_state) {
  // The writer keeps its file open with every sharing: the file can be moved aside under it, and a
  // directory of its name then stands where the writer must open it again.
  const fs::path current = logs() / L"service_latest.log";
  const fs::path aside = logs() / L"moved-aside.log";
  ASSERT_TRUE(flush_core_log_writer());
  ASSERT_TRUE(present(current));
  // Flags of 0 make the move fail if the aside name already exists. The directory then put under
  // the current name makes the writer's reopen fail.
  ASSERT_TRUE(::MoveFileExW(current.c_str(), aside.c_str(), 0)) << ::GetLastError();
  ASSERT_TRUE(::CreateDirectoryW(current.c_str(), nullptr));
  const std::string desired_before = read_text_file(desired_path());

  // The 503 with code 1 and the unchanged desired state show the writer is reconfigured before
  // anything is stored.
  HttpReply reply = call("PUT", "/writer", body(writer_json("x", 4096, 2)));
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.body.starts_with(R"({"code":1,"message":"Failed to update writer: )")) << reply.body;
  EXPECT_EQ(read_text_file(desired_path()), desired_before);

  // With the obstacle gone the same request succeeds.
  ASSERT_TRUE(::RemoveDirectoryW(current.c_str()));
  // Once the directory is gone the same payload succeeds and the desired state changes, so the
  // earlier failure came from the obstacle alone.
  reply = call("PUT", "/writer", body(writer_json("x", 4096, 2)));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(read_text_file(desired_path()), desired_before);
}

TEST_F(session_routes, writer_whose_desired_state_cannot_be_written_only_warns) {
  const std::string desired_before = read_text_file(desired_path());
  log::Capture events;
  {
    // Open without delete sharing: nothing can be moved over the file meanwhile.
    platform::unique_hfile held(::CreateFileW(desired_path().c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    // With the desired state held open without delete sharing, the route still answers 200; the
    // stored file stays as it was and exactly one warning names its path and says the live core
    // state continues.
    ASSERT_TRUE(held);
    HttpReply reply = call("PUT", "/writer", body(writer_json("x", 4096, 2)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"message":"Update Writer successfully","data":null})");
  }
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
  int warnings = 0;
  for (const auto& event : events.events()) {
    if (event.level == log::Level::Warn && event.target == desired::desired_log_target &&
        event.message.starts_with(fmt::format("Failed to persist owner desired state {}; continuing "
                                              "with live core state: ",
                                              path_text(desired_path())))) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// ---- PUT /system-proxy ---------------------------------------------------------------------

TEST_F(session_routes, system_proxy_refuses_every_request_and_changes_nothing) {
  const std::string unsupported = envelope(1011, "macOS proxy configuration is unsupported on this platform");
  struct Case {
    const char* payload;
    std::uint16_t status;
    std::string body;  // exact, or the start of a 400 body
  };
  // The first reply is spelled out in full to pin envelope()'s format. Valid requests get 1011; an
  // invalid host or PAC URL gets 1009, so validation runs before the platform refusal; an unknown
  // mode fails to parse with 400.
  const Case cases[] = {
      {R"({"mode":"disabled"})", 422,
       R"({"code":1011,"message":"macOS proxy configuration is unsupported on this platform","data":null})"},
      {R"({"mode":"global","host":"127.0.0.1","port":7890,"bypass":"localhost"})", 422, unsupported},
      {R"({"mode":"pac","url":"http://127.0.0.1:7890/commands/pac"})", 422, unsupported},
      {R"({"mode":"global","host":"10.0.0.1","port":7890,"bypass":"localhost"})", 422,
       envelope(1009, "proxy host must be loopback")},
      {R"({"mode":"global","host":"proxy","port":7890,"bypass":""})", 422,
       envelope(1009, "proxy host must be an IP address")},
      {R"({"mode":"pac","url":"http://127.0.0.1:7890/commands/pac\u0000"})", 422,
       envelope(1009, "PAC URL contains NUL")},
      {R"({"mode":"manual"})", 400,
       R"({"code":400,"message":"Invalid JSON: JSON serialization error: Failed to parse request JSON: )"},
  };
  const std::string desired_before = read_text_file(desired_path());
  for (const Case& c : cases) {
    HttpReply reply = call("PUT", "/system-proxy", body(c.payload));
    EXPECT_EQ(reply.status, c.status) << c.payload;
    if (c.status == 400) {
      EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body) << c.payload;
    }
  }
  // Neither the core, its health nor the desired state is touched by any proxy request.
  EXPECT_EQ(core_pid(), pid_);
  EXPECT_TRUE(test_support::process_running(pid_));
  EXPECT_EQ(core_health(), ServiceState::Running);
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
}

// ---- PUT /tolm/stage-runtime ---------------------------------------------------------------

TEST(stage_outcome_json, tags_come_first_and_a_reason_is_nested) {
  using namespace runtime_generation;
  // The "outcome" tag comes first; restart_required nests its reason as an object with its own
  // "reason" tag, and runtime_unwritable adds "detail" with embedded quotes escaped.
  struct Case {
    StageOutcome outcome;
    const char* json;
  };
  const Case cases[] = {
      {Staged{"C:\\ProgramData\\orvi-service\\users\\k\\runtime\\config.yaml"},
       R"({"outcome":"staged","config_path":"C:\\ProgramData\\orvi-service\\users\\k\\runtime\\config.yaml"})"},
      {RestartRequired{CoreNotRunning{}},
       R"({"outcome":"restart_required","reason":{"reason":"core_not_running"}})"},
      {RestartRequired{CorePathChanged{}},
       R"({"outcome":"restart_required","reason":{"reason":"core_path_changed"}})"},
      {RestartRequired{CoreRestarted{}},
       R"({"outcome":"restart_required","reason":{"reason":"core_restarted"}})"},
      {RestartRequired{RuntimeUnwritable{"failed to refresh the runtime asset a/b.dat: \"x\""}},
       R"({"outcome":"restart_required","reason":{"reason":"runtime_unwritable","detail":"failed to refresh the runtime asset a/b.dat: \"x\""}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_stage_outcome(c.outcome), c.json);
}

// The unchanged bundle reports its config path as the running core's config path and logs two
// assets skipped, none copied or discarded.
TEST_F(session_routes, an_unchanged_bundle_is_staged_without_copies) {
  log::Capture events;
  HttpReply reply = stage(bundle_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            success(fmt::format(R"({{"outcome":"staged","config_path":{}}})",
                                json_text(running_.core_config.config_path))));
  const auto staged = events.find(log::Level::Info, "Staged a runtime generation in place");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(field(staged[0], "copied"), "0");
  EXPECT_EQ(field(staged[0], "skipped"), "2");
  EXPECT_EQ(field(staged[0], "discarded"), "0");
  EXPECT_EQ(read_text_file(generation() / L"config.yaml"), bundle_.yaml);
  EXPECT_EQ(core_pid(), pid_);
}

TEST_F(session_routes, a_stage_discards_changed_caches_and_sweeps_dropped_assets) {
  // Only providers/a.yaml changes URL, so its cache is discarded while b's stays; the dropped
  // rules/site.dat is swept and geo.dat kept.
  write_cache(L"providers\\a.yaml", "cache a");
  write_cache(L"providers\\b.yaml", "cache b");
  ASSERT_EQ(read_text_file(generation() / L"rules\\site.dat"), "site-rules");
  RuntimeBundle changed = bundle_;
  changed.yaml = "stdout: staged\n";
  changed.remote_providers[0].url = "https://example.test/a-moved";
  changed.assets.pop_back();

  HttpReply reply = stage(changed);
  EXPECT_EQ(reply.body,
            success(fmt::format(R"({{"outcome":"staged","config_path":{}}})",
                                json_text(running_.core_config.config_path))));
  EXPECT_FALSE(present(generation() / L"providers\\a.yaml"));
  EXPECT_EQ(read_text_file(generation() / L"providers\\b.yaml"), "cache b");
  EXPECT_FALSE(present(generation() / L"rules\\site.dat"));
  EXPECT_EQ(read_text_file(generation() / L"geo.dat"), "geo-data");
  EXPECT_EQ(read_text_file(generation() / L"config.yaml"), "stdout: staged\n");
  EXPECT_EQ(core_pid(), pid_);
}

TEST_F(session_routes, a_stage_for_another_core_or_a_refused_core_path_touches_nothing) {
  const std::string config_before = read_text_file(generation() / L"config.yaml");
  RuntimeBundle other_core = bundle_;
  other_core.yaml = "changed\n";
  // Another approvable core path leaves the configuration untouched and asks for a restart, even
  // though the YAML changed too.
  other_core.core_path = path_text(second_client_core());
  EXPECT_EQ(stage(other_core).body,
            success(R"({"outcome":"restart_required","reason":{"reason":"core_path_changed"}})"));

  RuntimeBundle relative = bundle_;
  relative.yaml = "changed\n";
  relative.core_path = "client\\quarn-pelk.exe";
  // The expected refusal is taken from resolve_approved_core itself, so the route's 1004 message
  // must equal that function's message for a relative core path.
  const auto refused = resolve_approved_core(relative.core_path);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find_service_error(), nullptr);
  EXPECT_EQ(refused.error().find_service_error()->code, ServiceErrorCode::InvalidRuntimeAsset);
  HttpReply reply = stage(relative);
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, envelope(1004, refused.error().find_service_error()->message));

  EXPECT_EQ(read_text_file(generation() / L"config.yaml"), config_before);
  EXPECT_EQ(core_pid(), pid_);
}

TEST_F(session_routes, a_core_stopped_behind_the_routes_back_asks_for_a_restart) {
  // With the core stopped, even a bundle with a relative core path and an asset outside the root
  // gets core_not_running, so the running check comes before the bundle is validated.
  ASSERT_TRUE(loop_.run(test_support::stop_core_now()));
  RuntimeBundle invalid = bundle_;
  invalid.core_path = "not absolute";
  invalid.assets.push_back({"C:\\outside\\of\\the\\root.dat", "x.dat"});
  const std::string expected =
      success(R"({"outcome":"restart_required","reason":{"reason":"core_not_running"}})");
  EXPECT_EQ(stage(bundle_).body, expected);
  EXPECT_EQ(stage(invalid).body, expected);
}

TEST_F(session_routes, two_stages_sent_together_are_served_one_after_the_other) {
  // Holding CORE_MANAGER stops the first stage in its first step, after its session check; the
  // second then waits for OWNER_AUTH_LOCK.
  auto manager = loop_.run(CORE_MANAGER()->lock());
  // The first stage runs on its own thread; the sleep gives it time to pass its session check and
  // block on CORE_MANAGER while holding OWNER_AUTH_LOCK.
  auto first = std::async(std::launch::async, [&] { return stage(bundle_); });
  std::this_thread::sleep_for(500ms);
  auto second = std::async(std::launch::async, [&] { return stage(bundle_); });
  // A waiter on OWNER_AUTH_LOCK is the second stage, and neither stage finishes while the manager
  // is held.
  ASSERT_TRUE(test_support::eventually([] { return OWNER_AUTH_LOCK().has_waiters(); }));
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  // Released here, the two stages run in turn and both are staged against the unchanged bundle.
  manager.unlock();
  const std::string staged = success(fmt::format(R"({{"outcome":"staged","config_path":{}}})",
                                                 json_text(running_.core_config.config_path)));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().body, staged);
  EXPECT_EQ(second.get().body, staged);
}

// ---- GET /tolm/runtime-file ----------------------------------------------------------------

TEST(runtime_file_reply_json, absent_or_a_chunk_with_its_keys_in_order) {
  using namespace runtime_generation;
  // "len" is the whole file's length, not the chunk's, and a missing mtime is written as null.
  EXPECT_EQ(write_runtime_file_reply(RuntimeFileAbsent{}), R"({"outcome":"absent"})");
  EXPECT_EQ(write_runtime_file_reply(RuntimeFileChunk{"000aff", 3, 1700000000123456789u}),
            R"({"outcome":"chunk","hex":"000aff","len":3,"mtime_ns":1700000000123456789})");
  EXPECT_EQ(write_runtime_file_reply(RuntimeFileChunk{"", 0, std::nullopt}),
            R"({"outcome":"chunk","hex":"","len":0,"mtime_ns":null})");
}

TEST_F(session_routes, runtime_file_reads_declared_caches_in_chunks_and_refuses_the_rest) {
  // Caches as the core writes them into its generation.
  const fs::path providers = generation() / L"providers";
  fs::create_directories(providers);
  // Three MiB of patterned bytes, so the route's 2 MiB chunk limit splits the file into one full
  // and one partial read.
  const std::string big = pattern_bytes(3 * MiB);
  ASSERT_TRUE(write_text_file(providers / L"big.bin", big));
  ASSERT_TRUE(write_text_file(providers / L"empty.yaml", ""));
  ASSERT_TRUE(write_text_file(providers / L"a.yaml", std::string("\x00\x0a\xff", 3)));
  ASSERT_TRUE(write_text_file(providers / L"old.yaml", "old"));
  {
    // The write-attributes handle is used only to set the last-write time before 1970, for which
    // the reply gives a null mtime.
    platform::unique_hfile file(::CreateFileW((providers / L"old.yaml").c_str(), FILE_WRITE_ATTRIBUTES,
                                              0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    const FILETIME in_1960{0x2A3B4C5Du, 0x01000000u};  // well before 1970
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &in_1960));
  }
  // providers/dir is declared but a directory; sub/CONFIG.YAML is declared but resolves to a file
  // the generation owns. Both are refused with their full path.
  ASSERT_TRUE(::CreateDirectoryW((providers / L"dir").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((generation() / L"sub").c_str(), nullptr));
  ASSERT_TRUE(write_text_file(generation() / L"sub\\CONFIG.YAML", "owned"));

  // mtime_ns_of is read when each case is built, after the files and their times are set. "len" is
  // always the file's full size.
  const auto chunk = [&](const std::wstring& file, std::string_view bytes, std::uint64_t len) {
    const auto mtime = mtime_ns_of(providers / file);
    return success(fmt::format(R"({{"outcome":"chunk","hex":"{}","len":{},"mtime_ns":{}}})",
                               hex_of(bytes), len, mtime ? std::to_string(*mtime) : "null"));
  };
  const auto refusal = [](std::string message) { return envelope(1004, message); };
  // Refusals quote full paths with debug_quote, so the expected text is built the same way.
  const auto path_of = [&](const fs::path& p) { return debug_quote(path_text(p)); };
  struct Case {
    const char* label;
    const char* destination;
    std::uint64_t offset;
    std::string body;
    std::uint16_t status;
  };
  // An offset at or past the end gives an empty chunk with the full length, not an error;
  // backslashes in a destination are accepted, but another letter case is not a declared cache.
  const Case cases[] = {
      {"not yet written", "providers/b.yaml", 0, success(R"({"outcome":"absent"})"), 200},
      {"empty", "providers/empty.yaml", 0, chunk(L"empty.yaml", "", 0), 200},
      {"three bytes", "providers/a.yaml", 0, chunk(L"a.yaml", std::string("\x00\x0a\xff", 3), 3), 200},
      {"backslashes", "providers\\a.yaml", 1, chunk(L"a.yaml", "\x0a\xff", 3), 200},
      {"offset at the end", "providers/a.yaml", 3, chunk(L"a.yaml", "", 3), 200},
      {"offset past the end", "providers/a.yaml", 1000, chunk(L"a.yaml", "", 3), 200},
      {"first chunk", "providers/big.bin", 0, chunk(L"big.bin", big.substr(0, 2 * MiB), 3 * MiB), 200},
      {"second chunk", "providers/big.bin", 2 * MiB, chunk(L"big.bin", big.substr(2 * MiB), 3 * MiB), 200},
      {"before 1970", "providers/old.yaml", 0,
       success(fmt::format(R"({{"outcome":"chunk","hex":"{}","len":3,"mtime_ns":null}})", hex_of("old"))),
       200},
      {"an asset", "geo.dat", 0, refusal("runtime file \"geo.dat\" is not a declared provider cache"), 422},
      {"another letter case", "Providers/a.yaml", 0,
       refusal("runtime file \"Providers/a.yaml\" is not a declared provider cache"), 422},
      {"the configuration", "config.yaml", 0,
       refusal("runtime asset destination \"config.yaml\" is owned by the runtime generation"), 422},
      {"a directory", "providers/dir", 0,
       refusal(fmt::format("runtime file {} is not an ordinary file", path_of(providers / L"dir"))), 422},
      {"a name the generation owns", "sub/CONFIG.YAML", 0,
       refusal(fmt::format("runtime file {} resolves to a file the generation owns",
                           path_of(generation() / L"sub\\CONFIG.YAML"))),
       422},
  };
  for (const Case& c : cases) {
    HttpReply reply = read_file(c.destination, c.offset);
    EXPECT_EQ(reply.status, c.status) << c.label;
    // Sizes are compared first and only 300 characters are printed on a mismatch, because the big
    // chunks are megabytes of hex.
    EXPECT_EQ(reply.body.size(), c.body.size()) << c.label;
    if (reply.body != c.body) ADD_FAILURE() << c.label << ": " << reply.body.substr(0, 300);
  }
  // 2 MiB from the start and the remaining 1 MiB: 4194304 and 2097152 hexadecimal digits.
  EXPECT_EQ(cases[6].body.size() - chunk(L"big.bin", "", 3 * MiB).size(), 4194304u);
  // cases[6] and cases[7] are the first and second chunk, so reordering the table breaks these
  // checks. Subtracting an empty chunk's body leaves two hex digits per byte: 2 MiB gives 4194304,
  // 1 MiB gives 2097152.
  EXPECT_EQ(cases[7].body.size() - chunk(L"big.bin", "", 3 * MiB).size(), 2097152u);

  // The generation is read without the core.
  ASSERT_TRUE(loop_.run(test_support::stop_core_now()));
  // After the core is stopped, the cache is still read from the generation on disk.
  EXPECT_EQ(read_file("providers/a.yaml").body, chunk(L"a.yaml", std::string("\x00\x0a\xff", 3), 3));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
