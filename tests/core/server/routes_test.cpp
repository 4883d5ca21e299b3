// The owner checks and the routes GET /magic, GET /version, POST /installation, GET /status,
// GET /tolm/logs and GET /tolm/log-snapshot, through the real pipe server and route table, with
// the real service root under the file-security emulation. Owners are seeded as Windows shows
// their application data directory and token file; the SID is the caller's declared one.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/core_log.hpp"
#include "core/desired.hpp"
#include "core/execution_lock.hpp"
#include "core/handshake.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/owner_auth.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/wide.hpp"
#include "core/records_json.hpp"
#include "core/server/owner_request.hpp"
#include "core/server/pipe_server.hpp"
#include "core/server/routes.hpp"
#include "management/digest.hpp"
#include "management/owner_key.hpp"
#include "management/session_token.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/pipe_http_client.hpp"
#include "support/reply_envelope.hpp"
#include "support/seeded_owner.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

using test_support::envelope;
using test_support::PROTOCOL;
using test_support::success;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::narrow;
using test_support::HttpReply;
using test_support::PipeHttpClient;
using test_support::SeededOwner;

// The two SIDs give owner_ and other_ distinct identities. TOKEN is 64 lower-case hex characters,
// and the authorize_owner cases drop one character from it or add one to it to get lengths of 63
// and 65.
constexpr const char* OWNER_SID = "S-1-5-21-1-2-3-1001";
constexpr const char* OTHER_SID = "S-1-5-21-1-2-3-1002";
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Sizes for the log-snapshot cases are counted in this unit, so 4 * MiB is 4194304 bytes.
constexpr std::uint64_t MiB = 1024 * 1024;

// Each byte becomes exactly two lower-case hex digits, so the output is twice as long as the
// input. Bytes are read as unsigned char, so a byte above 0x7f gives two digits rather than a
// sign-extended value. For example, the bytes 0x00 0x0a give "000a".
std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The header line ends in CRLF so that it can be joined directly with PROTOCOL or other header
// lines when building a request.
std::string magic_header() { return fmt::format("X-IPC-Magic: {}\r\n", HANDSHAKE_SENTENCE); }

// Each test gets its own pipe server, running on loop_ under a unique pipe name, using the real
// router and service paths. The server is shut down and the process-wide service state is reset
// after every test.
class service_routes : public ::testing::Test {
 protected:
  // Default security is installed before the service paths are resolved. Files left by an earlier
  // test are removed before the root is recreated.
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    auto resolved = paths::resolve_service_paths();
    ASSERT_TRUE(resolved) << resolved.error().chain();
    paths_ = *resolved;
    clean_state();
    fs::create_directories(paths_.root);
    // owner_ and other_ are seeded by their member initializers, so their results can only be
    // checked here, before the server starts.
    ASSERT_TRUE(owner_.ok && other_.ok);

    // The server gets the shutdown receiver and the done sender. The shutdown sender and the task
    // handle are kept on the heap so that TearDown can stop the server and join it.
    Server server(server_config_for(name_), build_router());
    auto [shutdown_tx, shutdown_rx] = async::make_oneshot();
    auto [done_tx, done_rx] = async::make_oneshot();
    shutdown_ = std::make_unique<async::OneShotSender>(std::move(shutdown_tx));
    task_ = std::make_unique<async::TaskHandle<server_result<void>>>(async::spawn_task(
        loop_.ctx.get_executor(),
        run_ipc_server_task(std::move(server), std::move(shutdown_rx), std::move(done_tx))));
    // Requests are only sent once a pipe instance is listening; otherwise the first call in a test
    // could fail to connect.
    ASSERT_TRUE(test_support::eventually([&] { return open_pipe_instances(name_) > 0; }));
  }

  // Shutdown is sent before the join, because the server task only finishes once it is told to.
  // The manager, the health cells and the core log are process-wide, so they are reset here to
  // keep one test's values out of the next.
  void TearDown() override {
    shutdown_->send();
    auto joined = loop_.run(task_->join());
    EXPECT_TRUE(joined.completed());
    clean_state();
    loop_.run(reset_manager());
    set_core_health(ServiceState::Running);
    set_ipc_health(ServiceState::Starting);
    clear_core_log();
  }

  // Zeroes every tracked-core field while holding the manager lock. The status tests expect a
  // stored 0 to be reported as null, except restart_count, which is reported as 0.
  static asio::awaitable<void> reset_manager() {
    auto manager = co_await CORE_MANAGER()->lock();
    manager->core_pid->store(0);
    manager->core_started_at->store(0);
    manager->restart_count->store(0);
    manager->last_recovery_at->store(0);
    *co_await manager->last_core_exit_reason->lock() = std::nullopt;
  }

  // The error_code overloads are used so that files already absent are ignored instead of
  // throwing.
  void clean_state() {
    std::error_code ignored;
    fs::remove(paths_.root / L"active-owner.json", ignored);
    fs::remove(paths_.root / L"owner-generation.json", ignored);
    fs::remove_all(paths_.root / L"users", ignored);
    fs::remove_all(paths_.root / L"cores", ignored);
  }

  // Opens a new pipe connection for every request. On a connect or read failure it records a
  // non-fatal failure and returns an empty reply, so the test carries on to its later checks.
  // Headers default to the protocol header alone.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string headers = PROTOCOL) {
    auto client = PipeHttpClient::connect(name_);
    if (!client) {
      ADD_FAILURE() << "cannot connect";
      return {};
    }
    EXPECT_TRUE(client->send(test_support::http_request(method, target, body, headers)));
    auto reply = client->read_reply();
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no reply";
      return {};
    }
    return *reply;
  }

  fs::path active_owner_file() const { return paths_.root / L"active-owner.json"; }
  // Each owner's state lives under users/<key> below the service root.
  fs::path owner_directory(const SeededOwner& o) const { return paths_.root / L"users" / o.key; }
  fs::path log_file(const SeededOwner& o) const {
    return owner_directory(o) / L"logs" / L"service_latest.log";
  }

  // `active-owner.json` naming the owner, with the hash of TOKEN unless told otherwise.
  void make_active(const SeededOwner& o, std::uint64_t generation = 7,
                   std::optional<std::string> hash = std::nullopt) {
    // By default the stored hash is the hash of TOKEN. A hash passed in explicitly is written
    // exactly as given.
    if (!hash) hash = *management::hash_session_token(TOKEN);
    // The default generation of 7 matches the proofs {7, TOKEN} used in the authorize_owner cases.
    // The application data path is stored narrowed to a byte string.
    const ActiveOwnerState state{o.key, WindowsIdentity{o.sid}, narrow(o.app_data.native()),
                                 generation, *hash};
    ASSERT_TRUE(test_support::write_text_file(
        active_owner_file(),
        json::write_document(state, json::record<ActiveOwnerState>, json::Style::pretty)));
  }
  // Writes users/<key>/desired-state.json. GET /status reports its running flag, generation and
  // update time as the desired_* fields, and POST /installation reads the running flag to decide
  // core_busy.
  void write_desired(const SeededOwner& o, bool running, std::uint64_t generation,
                     std::uint64_t updated_at) {
    fs::create_directories(owner_directory(o));
    const DesiredState state{running, std::nullopt, std::nullopt, generation, updated_at};
    ASSERT_TRUE(test_support::write_text_file(
        owner_directory(o) / L"desired-state.json",
        json::write_document(state, json::record<DesiredState>, json::Style::pretty)));
  }
  // Creates the logs directory first, because the snapshot route reads this exact path.
  void write_log(const SeededOwner& o, std::string_view content) {
    fs::create_directories(log_file(o).parent_path());
    ASSERT_TRUE(test_support::write_text_file(log_file(o), content));
  }

  // Members are constructed in declaration order, so the security store and the sandbox exist
  // before owner_ and other_ are seeded under sandbox_.path().
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  paths::ServicePaths paths_;
  test_support::ServiceLoop loop_;
  // A fresh pipe name for each fixture keeps one test's server separate from another's.
  std::wstring name_ = test_support::unique_pipe_name("routes");
  std::unique_ptr<async::OneShotSender> shutdown_;
  std::unique_ptr<async::TaskHandle<server_result<void>>> task_;
  SeededOwner owner_{sandbox_.path(), OWNER_SID, 'a'};
  SeededOwner other_{sandbox_.path(), OTHER_SID, 'b'};
};

// ---- Protocol header, envelope and authentication ---------------------------------------------

TEST_F(service_routes, owner_routes_check_the_header_before_the_body) {
  // Both a wrong version header and no header at all must give 422 with code 1007, even though the
  // body is not JSON. That shows the header is checked before the body is read; a body read first
  // would answer 400.
  const std::string wrong = "X-Orvi-Service-Protocol: 2.4\r\n";
  const std::string mismatch = envelope(1007, "service protocol version does not match");
  for (const char* target : {"/status", "/tolm/logs", "/tolm/log-snapshot"}) {
    for (const std::string& headers : {wrong, std::string()}) {
      HttpReply reply = call("GET", target, "not json", headers);
      EXPECT_EQ(reply.status, 422) << target;
      EXPECT_EQ(reply.body, mismatch) << target;
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
  }
  // The header name is matched in any letter case, and the version written as +2.+5 is accepted.
  HttpReply passes = call("GET", "/status", owner_.body(), "x-orvi-service-protocol: +2.+5\r\n");
  EXPECT_EQ(passes.status, 200) << passes.body;
}

TEST_F(service_routes, unreadable_bodies_answer_400_with_the_nested_reader_message) {
  // Only the start of each reader message is compared, since the reader's text can go on to give a
  // position.
  const std::string prefix =
      "Invalid JSON: JSON serialization error: Failed to parse request JSON: ";
  HttpReply empty = call("GET", "/status");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, envelope(400, prefix + "EOF while parsing a value at line 1 column 0"));

  const std::string body = owner_.body();
  // Cuts the seeded body just before its payload key, which leaves an object holding only the
  // credentials.
  const std::string without_payload = body.substr(0, body.find(R"(,"payload")"));
  // {"credentials": is 15 bytes.
  const std::string credentials = without_payload.substr(15);
  struct Case {
    const char* label;
    std::string body;
    const char* reader_text;  // the start of the reader's description
  };
  // Every case is sent to all three owner routes, and each must answer 400 with the reader's
  // nested message.
  const Case cases[] = {
      {"payload {}", owner_.body("{}"), "invalid type: map, expected unit"},
      {"payload absent", without_payload + "}", "missing field `payload`"},
      {"array of one", "[" + credentials + "]",
       "invalid length 1, expected struct AuthenticatedRequest with 2 elements"},
      {"empty array", "[]", "invalid length 0, expected struct AuthenticatedRequest with 2 elements"},
      {"array of three", "[" + credentials + ",null,null]", "trailing characters"},
      {"no credentials", R"({"payload":null})", "missing field `credentials`"},
      {"duplicate payload", owner_.body("null,\"payload\":null"), "duplicate field `payload`"},
      {"trailing data", owner_.body() + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/status", "/tolm/logs", "/tolm/log-snapshot"}) {
      HttpReply reply = call("GET", target, c.body);
      EXPECT_EQ(reply.status, 400) << c.label << " " << target;
      EXPECT_TRUE(reply.body.starts_with(
          fmt::format(R"({{"code":400,"message":"{}{})", prefix, c.reader_text)))
          << c.label << ": " << reply.body;
    }
  }

  // An unknown key is skipped.
  std::string extra = owner_.body();
  // Inserting at index 1 puts the unknown key directly after the opening brace, ahead of the
  // credentials.
  extra.insert(1, R"("extra":[1,{"a":2}],)");
  EXPECT_EQ(call("GET", "/status", extra).status, 200);
  // The array form of the envelope is read as well.
  EXPECT_EQ(call("GET", "/status", "[" + credentials + ",null]").status, 200);
}

TEST_F(service_routes, failed_authentication_answers_401_with_its_message) {
  OwnerCredentials wrong_token = owner_.credentials;
  // Hex-encoding OWNER_TOKEN_LENGTH identical bytes gives a well-formed token that differs from
  // the seeded one.
  wrong_token.token = hex_of(std::string(OWNER_TOKEN_LENGTH, 'z'));
  const std::string expected_message = [&] {
    auto refused = authenticate_owner(wrong_token);
    return refused ? std::string("<authenticated>") : refused.error().message();
  }();
  SeededOwner impostor = owner_;
  impostor.credentials = wrong_token;
  for (const char* target : {"/status", "/tolm/logs", "/tolm/log-snapshot"}) {
    HttpReply reply = call("GET", target, impostor.body());
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.body, envelope(1001, expected_message)) << target;
  }
  EXPECT_EQ(expected_message, "owner token does not match");
}

// ---- authorize_owner ------------------------------------------------------------------------

TEST_F(service_routes, authorize_owner_refuses_with_1002_or_1008_and_frees_the_lock) {
  // The upper-case copy of TOKEN passes the active-owner check but fails the session check, so the
  // session token is compared in its exact letter case.
  std::string upper = TOKEN;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // active_passes is the outcome expected for the ActiveOwner check, and session_passes for the
  // Session check using proof.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    OwnerSessionProof proof;
    bool active_passes;
    bool session_passes;
  };
  const std::string corrupt = "{\"owner_key\": ";
  // Each session failure changes one thing from the passing "the owner" case: letter case, length,
  // generation (one above or one below 7), or the stored hash.
  const Case cases[] = {
      {"no file", [] {}, {7, TOKEN}, false, false},
      {"corrupt file", [&] { ASSERT_TRUE(test_support::write_text_file(active_owner_file(), corrupt)); },
       {7, TOKEN}, false, false},
      {"another owner", [&] { make_active(other_); }, {7, TOKEN}, false, false},
      {"the owner", [&] { make_active(owner_); }, {7, TOKEN}, true, true},
      {"upper-case token", [&] { make_active(owner_); }, {7, upper}, true, false},
      {"63 characters", [&] { make_active(owner_); }, {7, std::string(TOKEN).substr(1)}, true, false},
      {"65 characters", [&] { make_active(owner_); }, {7, std::string(TOKEN) + "0"}, true, false},
      {"generation one more", [&] { make_active(owner_); }, {8, TOKEN}, true, false},
      {"generation one less", [&] { make_active(owner_); }, {6, TOKEN}, true, false},
      {"no stored hash", [&] { make_active(owner_, 7, ""); }, {7, TOKEN}, true, false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // The active-owner file is removed before each arrange step, so no case inherits the file
    // written by the one before it.
    fs::remove(active_owner_file(), ignored);
    c.arrange();
    // A refused ActiveOwner check comes back as a reply holding 409 with code 1002. A passing
    // check comes back as a value that is not a reply.
    auto active = loop_.run(authorize_owner(owner_.key, ActiveOwner{}));
    EXPECT_EQ(!is_reply(active), c.active_passes) << c.label;
    if (is_reply(active)) {
      HandlerResult reply = take_reply(active);
      EXPECT_EQ(reply->status, 409) << c.label;
      EXPECT_EQ(reply->body, envelope(1002, "owner is authenticated but is not active")) << c.label;
    }
    // This also releases the lock held by a passing result before the Session check tries to take
    // it.
    active = {};  // a held guard goes here
    auto session = loop_.run(authorize_owner(owner_.key, Session{c.proof}));
    EXPECT_EQ(!is_reply(session), c.session_passes) << c.label;
    if (is_reply(session)) {
      HandlerResult reply = take_reply(session);
      EXPECT_EQ(reply->status, 422) << c.label;
      EXPECT_EQ(reply->body, envelope(1008, "owner session is stale or invalid")) << c.label;
    }
    session = {};
    // Whatever the outcome, the lock is free again at once.
    auto free = std::async(std::launch::async, [&] { return loop_.run(OWNER_AUTH_LOCK().lock()); });
    ASSERT_EQ(free.wait_for(5s), std::future_status::ready) << c.label;
  }
  // The corrupt file is left where it was.
  ASSERT_TRUE(test_support::write_text_file(active_owner_file(), corrupt));
  (void)loop_.run(authorize_owner(owner_.key, ActiveOwner{}));
  EXPECT_EQ(test_support::read_text_file(active_owner_file()), corrupt);
}

TEST_F(service_routes, authorize_owner_serves_waiters_in_order_and_keeps_the_lock_for_the_handler) {
  make_active(owner_);
  // The test thread holds the lock, so each of the three checks spawned below queues as a waiter.
  async::MutexGuard held = loop_.run(OWNER_AUTH_LOCK().lock());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    // Only the second waiter asks for the active-owner check. Since owner_ is active, all three
    // pass and record their own index.
    OwnerCheck check = i == 1 ? OwnerCheck(ActiveOwner{}) : OwnerCheck(Unchecked{});
    asio::co_spawn(
        loop_.ctx,
        [&, i, check, finished]() -> asio::awaitable<void> {
          auto granted = co_await authorize_owner(owner_.key, check);
          {
            std::lock_guard lock(order_mutex);
            order.push_back(is_reply(granted) ? -i : i);
          }
          finished->set_value();
        },
        asio::detached);
    // The check waits until a waiter is registered and then sleeps briefly. This spaces the
    // arrivals so that the three coroutines queue in the order 0, 1, 2.
    ASSERT_TRUE(test_support::eventually([] { return OWNER_AUTH_LOCK().has_waiters(); }));
    std::this_thread::sleep_for(50ms);
  }
  // Each granted result holds the lock until its coroutine ends. The lock then passes to the next
  // waiter, which gives the first-come order checked below.
  held.unlock();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// ---- GET /magic and GET /version ------------------------------------------------------------

TEST_F(service_routes, magic_and_version_answer_only_the_handshake_sentence) {
  const std::string sentence(HANDSHAKE_SENTENCE);
  std::string changed = sentence;
  // Flipping the lowest bit of one character keeps the sentence's length but changes its content.
  changed[50] ^= 1;
  // The header variants are: no header; one character short; one character extra; one character
  // changed; and the changed copy followed by the correct one, which must still be refused.
  for (const std::string& headers :
       {std::string(), fmt::format("X-IPC-Magic: {}\r\n", sentence.substr(1)),
        fmt::format("X-IPC-Magic: {}x\r\n", sentence), fmt::format("X-IPC-Magic: {}\r\n", changed),
        fmt::format("X-IPC-Magic: {}\r\nX-IPC-Magic: {}\r\n", changed, sentence)}) {
    for (auto [method, target] : {std::pair{"GET", "/magic"}, std::pair{"GET", "/version"},
                                  std::pair{"POST", "/installation"}}) {
      // The "[]" body and the protocol header are both valid, so the only reason for the refusal
      // is the magic header. The refusal is a bare 401 with no body and no content type.
      HttpReply reply = call(method, target, "[]", headers + PROTOCOL);
      EXPECT_EQ(reply.status, 401) << target << " " << headers;
      EXPECT_EQ(reply.body, "") << target;
      EXPECT_FALSE(reply.header("content-type")) << target;
    }
  }
  // The magic header name is matched in any letter case.
  HttpReply magic = call("GET", "/magic", {}, fmt::format("x-ipc-magic: {}\r\n", sentence));
  EXPECT_EQ(magic.status, 200);
  EXPECT_EQ(magic.body, MAGIC_GREETING);
  EXPECT_EQ(magic.header("content-type"), "text/plain; charset=utf-8");

  // Without a protocol header: a caller of any version may read the service's version.
  HttpReply version = call("GET", "/version", {}, magic_header());
  EXPECT_EQ(version.status, 200);
  const std::string expected_body =
      R"({"code":0,"message":"Success","data":{"build_version":"2.7.4","protocol":{"epoch":2,"revision":5},"min_client_revision":5}})";
  // Comparing the raw reply also checks the exact spelling and order of the status line and
  // headers, not just the body.
  EXPECT_EQ(version.raw, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     expected_body.size(), expected_body));
}

TEST_F(service_routes, handlers_begin_with_their_trace_event) {
  log::Capture events;
  // The requests below include ones with no protocol header or an empty body. This checks that the
  // trace is emitted before those checks. /version and /installation give no trace event under
  // this target.
  call("GET", "/magic", {}, magic_header());
  call("GET", "/version", {}, magic_header());
  call("POST", "/installation", "[]", magic_header() + PROTOCOL);
  call("GET", "/status", owner_.body());
  call("GET", "/tolm/logs", owner_.body(), "");
  call("GET", "/tolm/log-snapshot", "", "");
  std::vector<std::string> traces;
  for (const auto& e : events.events()) {
    if (e.level == log::Level::Trace && e.target == "tolm_quarn_service_ipc::core::server") {
      traces.push_back(e.message);
    }
  }
  EXPECT_EQ(traces, (std::vector<std::string>{"Received Magic command", "Received Status command",
                                              "Received GetTolmLogs command",
                                              "Received GetTolmLogSnapshot command"}));
}

// ---- POST /installation -------------------------------------------------------------------

class installation_route : public service_routes {
 protected:
  // Every inspection request carries the magic header and the protocol header, and extra can add
  // more header lines.
  HttpReply inspect(std::string_view body, std::string extra = {}) {
    return call("POST", "/installation", body, magic_header() + PROTOCOL + extra);
  }
  // The `data` of a successful reply.
  static std::string data_of(const HttpReply& reply) {
    const std::string head = R"({"code":0,"message":"Success","data":)";
    if (reply.status != 200 || !reply.body.starts_with(head)) return "<" + reply.body + ">";
    return reply.body.substr(head.size(), reply.body.size() - head.size() - 1);
  }
  static std::string status_data(std::string_view digest, std::string_view cores, bool busy) {
    return fmt::format(
        R"({{"service_sha256":"{}","protocol":{{"build_version":"2.7.4","protocol":{{"epoch":2,"revision":5}},"min_client_revision":5}},"cores":{},"core_busy":{}}})",
        digest, cores, busy ? "true" : "false");
  }
  // The test process's own executable is hashed, because that is the module the in-process server
  // reports as service_sha256.
  std::string self_digest() {
    wchar_t self[MAX_PATH];
    EXPECT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    auto digest = management::sha256_file(self);
    EXPECT_TRUE(digest);
    return digest ? *digest : "";
  }
  // The fake core published as the approved quarn-pelk.exe; gives its digest.
  std::string publish_core() {
    const fs::path cores = paths_.root / L"cores";
    fs::create_directories(cores);
    const fs::path core = cores / L"quarn-pelk.exe";
    fs::copy_file(test_support::program_directory() + L"\\orvi-fake-core.exe", core);
    auto digest = management::sha256_file(core);
    EXPECT_TRUE(digest);
    return digest ? *digest : "";
  }
  // With this header sent, service_sha256 comes back empty, so expected data does not depend on
  // this executable's digest.
  const std::string no_digest = "X-Service-Digest: false\r\n";
};

TEST_F(installation_route, refuses_in_order_magic_protocol_then_body) {
  // Without the magic header the request gets 401 even when the protocol header is present. With
  // magic but no protocol header it gets 422, and only a request passing both reaches the body.
  EXPECT_EQ(call("POST", "/installation", "{", PROTOCOL).status, 401);
  HttpReply mismatch = call("POST", "/installation", "{", magic_header());
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.body, envelope(1007, "service protocol version does not match"));
  const std::string prefix =
      "Invalid core requirements: JSON serialization error: Failed to parse request JSON: ";
  // The refused bodies are: a truncated object; an object where an array is needed; an empty body;
  // an entry missing its name; and valid JSON followed by stray text.
  for (const char* body : {"{", R"({"name":"quarn-pelk.exe"})", "", R"([{"sha256":null}])", "[] x"}) {
    HttpReply reply = inspect(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(reply.body.starts_with(fmt::format(R"({{"code":400,"message":"{})", prefix)))
        << reply.body;
  }
}

TEST_F(installation_route, refuses_a_third_requirement_before_reading_the_owner_state) {
  // The active-owner file is corrupt, yet three requirements are refused for their count alone.
  // This shows the count is checked before the owner state is read.
  ASSERT_TRUE(test_support::write_text_file(active_owner_file(), "{"));
  HttpReply reply = inspect(
      R"([{"name":"quarn-pelk.exe"},{"name":"quarn-pelk.exe"},{"name":"quarn-pelk-alpha.exe"}])");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            envelope(1, "Failed to inspect installation: at most two cores can be inspected"));

  // Two requirements reach the owner state, which is corrupt; GET /version still answers.
  HttpReply corrupt = inspect(R"([])");
  EXPECT_EQ(corrupt.status, 503);
  EXPECT_TRUE(corrupt.body.starts_with(R"({"code":1,"message":"Failed to inspect installation: )"))
      << corrupt.body;
  EXPECT_NE(corrupt.body.find("active-owner.json"), std::string::npos) << corrupt.body;
  EXPECT_EQ(call("GET", "/version", {}, magic_header()).status, 200);
}

TEST_F(installation_route, leaves_the_service_digest_out_only_for_exactly_false) {
  const std::string digest = self_digest();
  // Only the exact value false leaves the digest out. Other spellings, other letter cases and a
  // missing header all report the real digest.
  EXPECT_EQ(data_of(inspect("[]", no_digest)), status_data("", "[]", false));
  for (const char* value : {"False", "0", "true", "FALSE"}) {
    EXPECT_EQ(data_of(inspect("[]", fmt::format("X-Service-Digest: {}\r\n", value))),
              status_data(digest, "[]", false))
        << value;
  }
  EXPECT_EQ(data_of(inspect("[]")), status_data(digest, "[]", false));
}

TEST_F(installation_route, reports_each_requirement_in_request_order) {
  // The published core's real digest is used; the cases below test it in upper case, an all-zero
  // digest, and an invalid SHA-256.
  const std::string digest = publish_core();
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string body;
    std::string cores;
  };
  const Case cases[] = {
      {fmt::format(R"([{{"name":"quarn-pelk.exe","sha256":"{}"}},["quarn-pelk-alpha.exe",null]])",
                   upper),
       R"([{"name":"quarn-pelk.exe","availability":{"state":"ready"}},{"name":"quarn-pelk-alpha.exe","availability":{"state":"missing"}}])"},
      {fmt::format(R"([{{"name":"quarn-pelk.exe","sha256":"{}"}}])", std::string(64, '0')),
       R"([{"name":"quarn-pelk.exe","availability":{"state":"digest_mismatch"}}])"},
      {R"([{"name":"other.exe"},{"name":"quarn-pelk.exe","sha256":"abc","x":1}])",
       R"([{"name":"other.exe","availability":{"state":"rejected","reason":"unsupported core name"}},{"name":"quarn-pelk.exe","availability":{"state":"rejected","reason":"invalid SHA-256"}}])"},
      {R"([{"name":"quarn-pelk.exe"},{"name":"quarn-pelk.exe"}])",
       R"([{"name":"quarn-pelk.exe","availability":{"state":"ready"}},{"name":"quarn-pelk.exe","availability":{"state":"ready"}}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_of(inspect(c.body, no_digest)), status_data("", c.cores, false)) << c.body;
  }
}

TEST_F(installation_route, core_busy_from_the_desired_state_a_tracked_core_or_the_lock) {
  const std::string idle = status_data("", "[]", false);
  const std::string busy = status_data("", "[]", true);
  EXPECT_EQ(data_of(inspect("[]", no_digest)), idle);

  // The active owner's desired state asks for the core, though no core process exists.
  make_active(owner_);
  write_desired(owner_, true, 3, 100);
  EXPECT_EQ(data_of(inspect("[]", no_digest)), busy);
  // A later generation asking for no core turns core_busy back off.
  write_desired(owner_, false, 4, 100);
  EXPECT_EQ(data_of(inspect("[]", no_digest)), idle);

  // A tracked core process.
  loop_.run([]() -> asio::awaitable<void> {
    auto manager = co_await CORE_MANAGER()->lock();
    // Storing a nonzero pid is enough to count as a tracked core; no process with that pid is
    // started.
    manager->core_pid->store(4242);
  }());
  EXPECT_EQ(data_of(inspect("[]", no_digest)), busy);
  loop_.run(reset_manager());

  // The machine-wide lock held by another process.
  auto coordination = coordination_lock_path();
  ASSERT_TRUE(coordination);
  test_support::ChildProcess holder;
  // The child process holds the named execution mutex together with the coordination lock file.
  // The test reads its "held" line before inspecting, so the lock is certain to be taken.
  ASSERT_TRUE(holder.start(test_support::program_directory() + L"\\execution_lock_holder.exe",
                           {L"hold", std::wstring(CORE_EXECUTION_MUTEX_NAME),
                            coordination->native()}));
  const std::string said = holder.read_line();
  ASSERT_TRUE(said.starts_with("held")) << said;
  EXPECT_EQ(data_of(inspect("[]", no_digest)), busy);
  // Closing its stdin ends the holder. Once it has exited with 0, core_busy is false again.
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0u);
  EXPECT_EQ(data_of(inspect("[]", no_digest)), idle);
}

TEST_F(installation_route, holds_the_owner_lock_while_it_inspects) {
  // While the test holds the owner lock, the inspection gets no answer within 300 ms. It completes
  // with 200 once the lock is released.
  async::MutexGuard held = loop_.run(OWNER_AUTH_LOCK().lock());
  auto reply = std::async(std::launch::async, [&] { return inspect("[]", no_digest); });
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(reply.get().status, 200);
}

// ---- GET /status ------------------------------------------------------------------------------

TEST(status_combination, follows_the_callers_standing_and_both_cells) {
  using S = ServiceState;
  struct Case {
    S ipc, core;
    bool is_active, should_run, has_pid;
    S expected;
  };
  // Reading the cases: a caller who is not active, or whose core is not wanted, sees the ipc
  // state, and a Fatal or RecoveringIpc ipc state wins over the core. For example, with Running
  // and Running, active, wanted and no pid, the result is RecoveringCore.
  const Case cases[] = {
      {S::Running, S::Fatal, false, true, true, S::Running},       // not active
      {S::RecoveringIpc, S::Fatal, true, false, true, S::RecoveringIpc},  // core not wanted
      {S::Running, S::Starting, true, true, true, S::Starting},
      {S::Running, S::RecoveringCore, true, true, true, S::RecoveringCore},
      {S::Running, S::Fatal, true, true, true, S::Fatal},
      {S::Running, S::Running, true, true, true, S::Running},
      {S::Running, S::Running, true, true, false, S::RecoveringCore},
      {S::Fatal, S::Running, true, true, false, S::Fatal},
      {S::Fatal, S::Running, true, true, true, S::Fatal},
      {S::Starting, S::RecoveringIpc, true, true, false, S::RecoveringCore},
      {S::RecoveringIpc, S::Running, true, true, true, S::RecoveringIpc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combined_service_state(c.ipc, c.core, c.is_active, c.should_run, c.has_pid), c.expected)
        << service_state_name(c.ipc) << " " << service_state_name(c.core) << " " << c.is_active
        << c.should_run << c.has_pid;
  }
}

class status_route : public service_routes {
 protected:
  // Returns only the data object of a successful reply. Anything else is wrapped in angle brackets
  // so that a mismatch shows the body.
  std::string status_of(const SeededOwner& o) {
    HttpReply reply = call("GET", "/status", o.body());
    const std::string head = R"({"code":0,"message":"Success","data":)";
    if (reply.status != 200 || !reply.body.starts_with(head)) return "<" + reply.body + ">";
    return reply.body.substr(head.size(), reply.body.size() - head.size() - 1);
  }
  // The pieces are joined in the order the route writes its fields, since replies are compared as
  // whole strings.
  static std::string report(std::string_view head, std::string_view state, std::string_view core,
                            std::string_view desired) {
    return fmt::format(R"({{{},"service_state":"{}",{},{}}})", head, state, core, desired);
  }
  // Fills every tracked-core field, so the tracked string below shows each value in its reported
  // form.
  void track_core() {
    loop_.run([]() -> asio::awaitable<void> {
      auto manager = co_await CORE_MANAGER()->lock();
      manager->core_pid->store(4242);
      manager->core_started_at->store(1700000000);
      manager->restart_count->store(3);
      manager->last_recovery_at->store(1700000100);
      *co_await manager->last_core_exit_reason->lock() = "exit code 0xC0000005";
    }());
  }
  // A stored 0 is reported as null for every field except restart_count, which is reported as 0.
  const std::string no_core =
      R"("core_pid":null,"core_started_at":null,"last_core_exit_reason":null,"restart_count":0,"last_recovery_at":null)";
  const std::string tracked =
      R"("core_pid":4242,"core_started_at":1700000000,"last_core_exit_reason":"exit code 0xC0000005","restart_count":3,"last_recovery_at":1700000100)";
};

TEST_F(status_route, shows_the_core_only_to_the_active_owner) {
  set_ipc_health(ServiceState::Running);
  // other_ is the active owner, with generation 9.
  make_active(other_, 9);
  write_desired(owner_, true, 5, 1700000200);
  write_desired(other_, true, 6, 1700000300);
  track_core();
  set_core_health(ServiceState::Fatal);
  // owner_ is not active, so it gets the ipc state Running and no core details, even though a core
  // is tracked and Fatal. Each caller still sees its own desired-state file.
  EXPECT_EQ(status_of(owner_),
            report(R"("is_active":false,"active_generation":null)", "Running", no_core,
                   R"("desired_core_should_be_running":true,"desired_generation":5,"desired_updated_at":1700000200)"));
  EXPECT_EQ(status_of(other_),
            report(R"("is_active":true,"active_generation":9)", "Fatal", tracked,
                   R"("desired_core_should_be_running":true,"desired_generation":6,"desired_updated_at":1700000300)"));
  // Once the core cell is Running again, the active owner's state follows it, since a pid is
  // tracked.
  set_core_health(ServiceState::Running);
  EXPECT_EQ(status_of(other_),
            report(R"("is_active":true,"active_generation":9)", "Running", tracked,
                   R"("desired_core_should_be_running":true,"desired_generation":6,"desired_updated_at":1700000300)"));
}

TEST_F(status_route, recovering_core_without_a_process_and_the_defaults_without_a_file) {
  set_ipc_health(ServiceState::Running);
  make_active(owner_, 2);
  const std::string active = R"("is_active":true,"active_generation":2)";
  const std::string defaults =
      R"("desired_core_should_be_running":false,"desired_generation":0,"desired_updated_at":0)";
  // With no desired-state file, the desired fields default to false, 0 and 0.
  EXPECT_EQ(status_of(owner_), report(active, "Running", no_core, defaults));

  write_desired(owner_, true, 1, 10);
  const std::string wanted =
      R"("desired_core_should_be_running":true,"desired_generation":1,"desired_updated_at":10)";
  // The core is wanted but no pid is tracked, so the state reads RecoveringCore even though both
  // cells say Running.
  EXPECT_EQ(status_of(owner_), report(active, "RecoveringCore", no_core, wanted));
  // An ipc cell of Fatal wins over the core.
  set_ipc_health(ServiceState::Fatal);
  EXPECT_EQ(status_of(owner_), report(active, "Fatal", no_core, wanted));

  // A cell outside the enumeration reads as Starting.
  IPC_HEALTH.store(7);
  std::error_code ignored;
  fs::remove(active_owner_file(), ignored);
  EXPECT_EQ(status_of(owner_),
            report(R"("is_active":false,"active_generation":null)", "Starting", no_core, wanted));
  // Now both cells hold out-of-range values. The active owner wants the core, and the state also
  // reads Starting; TearDown resets both cells.
  CORE_HEALTH.store(7);
  make_active(owner_, 2);
  EXPECT_EQ(status_of(owner_), report(active, "Starting", no_core, wanted));
}

TEST_F(status_route, a_corrupt_active_owner_file_answers_503_naming_it) {
  // This file cannot be parsed, so the status route answers 503 and names the file, instead of
  // treating the caller as not active.
  ASSERT_TRUE(test_support::write_text_file(active_owner_file(), "[1,"));
  HttpReply reply = call("GET", "/status", owner_.body());
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.body.starts_with(R"({"code":1,"message":"Failed to collect service status: )"))
      << reply.body;
  EXPECT_NE(reply.body.find("active-owner.json"), std::string::npos) << reply.body;
}

// ---- GET /tolm/logs and GET /tolm/log-snapshot ---------------------------------------------

TEST_F(service_routes, log_routes_answer_409_unless_the_caller_is_the_active_owner) {
  // A memory log line and an owner log file both exist, so the 409 comes from the owner not being
  // active, not from missing data.
  push_core_log_line("line of the other owner's core");
  write_log(owner_, "abc\n");
  // The route is refused both when there is no active-owner file and when a different owner is
  // active.
  for (bool other_active : {false, true}) {
    std::error_code ignored;
    fs::remove(active_owner_file(), ignored);
    if (other_active) make_active(other_);
    for (const char* target : {"/tolm/logs", "/tolm/log-snapshot"}) {
      HttpReply reply = call("GET", target, owner_.body());
      EXPECT_EQ(reply.status, 409) << target;
      EXPECT_EQ(reply.body, envelope(1002, "owner is authenticated but is not active"));
    }
  }
}

TEST_F(service_routes, memory_log_gives_the_last_100_lines_oldest_first_and_keeps_them) {
  make_active(owner_);
  // An empty memory log is answered as an empty array, not as an error.
  EXPECT_EQ(call("GET", "/tolm/logs", owner_.body()).body, success("[]"));
  // Of 150 lines, the last 100 (numbers 50 to 149) come back oldest first, with their quotes
  // escaped in the JSON output.
  for (int i = 0; i < 150; ++i) push_core_log_line(fmt::format("line \"{}\"", i));
  std::string expected = "[";
  // Every element except the first is preceded by a comma.
  for (int i = 50; i < 150; ++i) expected += fmt::format(R"({}"line \"{}\"")", i > 50 ? "," : "", i);
  expected += "]";
  // A second read returns the same lines, so reading does not consume the log.
  for (int round = 0; round < 2; ++round) {
    HttpReply reply = call("GET", "/tolm/logs", owner_.body());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, success(expected)) << round;
  }
}

TEST_F(service_routes, log_snapshot_gives_the_tail_of_at_most_4_mib_in_lower_case_hex) {
  make_active(owner_);
  // Removes the envelope's head, the closing quote of the hex string and the final brace.
  const auto snapshot = [&] {
    HttpReply reply = call("GET", "/tolm/log-snapshot", owner_.body());
    const std::string head = R"({"code":0,"message":"Success","data":")";
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    if (!reply.body.starts_with(head)) return std::string("<failed>");
    return reply.body.substr(head.size(), reply.body.size() - head.size() - 2);
  };
  // The explicit length of 10 keeps the leading NUL and the bytes after it. Each byte appears as
  // two lower-case hex digits.
  write_log(owner_, std::string("\x00\x0a\xff\x10line\r\n", 10));
  EXPECT_EQ(snapshot(), "000aff106c696e650d0a");
  // An empty file gives an empty string, not an error.
  write_log(owner_, "");
  EXPECT_EQ(snapshot(), "");

  // Exactly 4 MiB: whole, the line feed near its start kept.
  std::string four(4 * MiB, 'x');
  // At exactly 4 MiB nothing is cut, so the line feed near the start stays in the output.
  four[3] = '\n';
  write_log(owner_, four);
  EXPECT_EQ(snapshot(), hex_of(four));

  // 5 MiB: the tail, without its partial first line.
  std::string five(5 * MiB, 'y');
  const std::size_t n = 1000;
  five[MiB + n] = '\n';
  five[MiB + n + 7] = '\n';
  write_log(owner_, five);
  EXPECT_EQ(snapshot(), hex_of(five.substr(MiB + n + 1)));
  // Without a line feed in the tail, the whole tail.
  five.assign(5 * MiB, 'z');
  // A line feed at MiB - 1 falls just before the tail starts at MiB. With no line feed inside the
  // tail, the whole 4 MiB from MiB is returned.
  five[MiB - 1] = '\n';  // before the tail: no part of it
  write_log(owner_, five);
  EXPECT_EQ(snapshot(), hex_of(five.substr(MiB)));
}

TEST_F(service_routes, log_snapshot_of_a_missing_file_answers_503_with_the_os_error) {
  make_active(owner_);
  // The directory exists but the file does not. The 503 message carries the operating system's
  // error text.
  fs::create_directories(log_file(owner_).parent_path());
  HttpReply reply = call("GET", "/tolm/log-snapshot", owner_.body());
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.body.starts_with(R"({"code":1,"message":"Failed to read core log snapshot: )"))
      << reply.body;
  EXPECT_NE(reply.body.find("(os error 2)\""), std::string::npos) << reply.body;
}

TEST_F(service_routes, log_snapshot_reads_while_the_writer_appends_and_renames) {
  make_active(owner_);
  write_log(owner_, "first line\n");
  const fs::path file = log_file(owner_);
  const fs::path moved = file.parent_path() / L"service_latest.log.moved";
  std::atomic<bool> stop{false};
  std::atomic<int> sharing_violations{0};
  std::atomic<int> renames{0};
  // The writer: one handle appending lines, the file renamed away and back between lines, as a
  // rotating writer does.
  std::thread writer([&] {
    // DELETE access combined with full sharing lets this handle stay open while the file is
    // renamed, and does not lock out readers.
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // This sentinel value makes the final sharing-violation check fail if the writer could not
      // open the file.
      sharing_violations = -1000;
      return;
    }
    while (!stop) {
      DWORD written = 0;
      WriteFile(h, "more output\n", 12, &written, nullptr);
      // The file is renamed away and then renamed back, retrying until that works or the test
      // stops.
      if (MoveFileExW(file.c_str(), moved.c_str(), 0)) {
        ++renames;
        while (!MoveFileExW(moved.c_str(), file.c_str(), 0) && !stop) {
          // A sharing violation here would mean a snapshot read had opened the file without
          // allowing it to be renamed. The test expects no such violation.
          if (GetLastError() == ERROR_SHARING_VIOLATION) ++sharing_violations;
          Sleep(1);
        }
      } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
        ++sharing_violations;
      }
    }
    CloseHandle(h);
  });
  int answered = 0;
  // A read that lands while the file is renamed away answers 503. Every other read must still
  // begin with the first line that was written.
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = call("GET", "/tolm/log-snapshot", owner_.body());
    // A read that found the file renamed away answers 503; the others see whole lines.
    if (reply.status == 200) {
      ++answered;
      EXPECT_TRUE(reply.body.starts_with(
          fmt::format(R"({{"code":0,"message":"Success","data":"{})", hex_of("first line\n"))))
          << reply.body.substr(0, 100);
    } else {
      EXPECT_EQ(reply.status, 503) << reply.body;
    }
  }
  // The writer is stopped and joined before the counters are read.
  stop = true;
  writer.join();
  // These checks show that at least one read succeeded and at least one rename happened, so the
  // run really overlapped reads with renames.
  EXPECT_GT(answered, 0);
  EXPECT_GT(renames.load(), 0);
  EXPECT_EQ(sharing_violations.load(), 0);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
