/*
 * Tests the installer's client for the service's named-pipe IPC: the installation status query,
 * its handshake and headers, how replies are decoded, how connection and identity failures are
 * reported, and the stored IPC settings that set time-outs and retries. Most tests serve a pipe
 * from this process with a PipeResponder driven by a ScriptedService, which records every request,
 * and they pass an identity check that accepts only this process. query() drives
 * query_installation_status_at to completion with a fixed pair of cores. Tests that need patient
 * time-outs store them with PatientSettings, which puts the defaults back on destruction, so later
 * tests such as the defaults check start from an empty store. The identity test registers and
 * starts a real test service.
 */
#include "management/service_client.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handshake.hpp"
#include "core/platform/wide.hpp"
#include "support/eventually.hpp"
#include "support/pipe_responder.hpp"
#include "support/service_loop.hpp"
#include "support/test_service.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::HttpReply;
using test_support::HttpRequest;

// Uses the same scheme as the other pipe names, a process id plus a per-process counter, so no two
// calls share a pipe.
std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return core::platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-installer-{}-{}",
                                           ::GetCurrentProcessId(), counter.fetch_add(1)));
}

// Stands in for the identity check where the test process itself plays the service.
result<void> this_process(std::uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return ok();
  return Error::msg("another process");
}

// A status in object form: service digest "ab", build 2.7.4 with protocol 2.5 and
// min_client_revision 5, one core "a.exe" that is ready, and core_busy false.
constexpr std::string_view READY_STATUS =
    R"({"service_sha256":"ab","protocol":{"build_version":"2.7.4","protocol":{"epoch":2,)"
    R"("revision":5},"min_client_revision":5},"cores":[{"name":"a.exe","availability":)"
    R"({"state":"ready"}}],"core_busy":false})";

// The message is inserted without escaping, so callers pass text without quotes or backslashes;
// envelope("null") gives {"code":0,"message":"ok","data":null}.
std::string envelope(std::string_view data, int code = 0, std::string_view message = "ok") {
  return fmt::format(R"({{"code":{},"message":"{}","data":{}}})", code, message, data);
}

// Answers GET /magic with `magic_status` and POST /installation with `status` and `body`; keeps
// what it received.
struct ScriptedService {
  unsigned magic_status = 200;
  unsigned status = 200;
  std::string body;
  // Guards seen between the responder's calls and the test's reads after the query.
  std::mutex mutex;
  std::vector<HttpRequest> seen;

  // Records every request before answering, including /magic, so tests can check both order and
  // count; every target other than /magic gets the JSON reply.
  std::optional<HttpReply> operator()(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    if (request.target == "/magic") return HttpReply{magic_status, {}, "whatever"};
    return HttpReply{status, {{"Content-Type", "application/json"}}, body};
  }
};

// Always asks about a.exe with a 64-character digest and b.exe with none, so the body check
// expects sha256 null for b.exe; digest decides the X-Service-Digest value.
result<core::InstallationStatus> query(const std::wstring& pipe, bool digest = true,
                                       client::ServerCheck check = this_process) {
  return test_support::run_to_completion(query_installation_status_at(
      pipe, std::move(check), {{"a.exe", std::string(64, 'a')}, {"b.exe", std::nullopt}}, digest));
}

// store_ipc_config is a coroutine, so an immediately invoked coroutine lambda awaits it and
// run_to_completion drives it; the bool result only gives the awaitable a type.
void store(std::optional<IpcConfig> config) {
  test_support::run_to_completion(
      [](std::optional<IpcConfig> c) -> boost::asio::awaitable<bool> {
        co_await store_ipc_config(c);
        co_return true;
      }(config));
}

// Time-outs that a loaded test machine keeps, for the tests about what is sent and read.
struct PatientSettings {
  // Sets a 5000 ms time-out and 8 retries 150 ms apart; the destructor stores nullopt so the
  // defaults apply again after the test.
  PatientSettings() { store(IpcConfig{5000ms, 8, 150ms}); }
  ~PatientSettings() { store(std::nullopt); }
};

TEST(installation_query, reads_the_status_and_sends_the_headers_and_body_in_order) {
  PatientSettings patient;
  // Both digest choices must produce the same exchange, apart from the X-Service-Digest value.
  for (const bool digest : {true, false}) {
    const auto pipe = unique_pipe_name();
    ScriptedService service;
    service.magic_status = 401;  // an error status still shows that the service answers
    service.body = envelope(READY_STATUS);
    test_support::PipeResponder responder(pipe, [&](const HttpRequest& r) { return service(r); });
    ASSERT_TRUE(responder.ok());

    const auto status = query(pipe, digest);
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(status->service_sha256, "ab");
    // The decoded protocol equals core::service_protocol_info(), which matches the 2.5 carried in
    // READY_STATUS.
    EXPECT_EQ(status->protocol, core::service_protocol_info());
    ASSERT_EQ(status->cores.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::CoreReady>(status->cores[0].availability));

    std::lock_guard lock(service.mutex);
    // Exactly two requests must arrive: the GET /magic handshake first, then the POST; a third
    // would mean a retry or an extra call.
    ASSERT_EQ(service.seen.size(), 2u);
    EXPECT_EQ(service.seen[0].method, "GET");
    EXPECT_EQ(service.seen[0].target, "/magic");
    EXPECT_EQ(service.seen[0].header("X-IPC-Magic"), std::string(core::HANDSHAKE_SENTENCE));
    const auto& post = service.seen[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/installation");
    std::vector<std::string> names;
    for (const auto& [name, value] : post.headers) names.push_back(name);
    // A missing header gets names.size() as its position, which is why the last comparison proves
    // that X-Service-Digest is present at all.
    const auto position = [&](std::string_view name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("X-Orvi-Service-Protocol"), position("X-IPC-Magic"));
    EXPECT_LT(position("X-IPC-Magic"), position("X-Service-Digest"));
    EXPECT_LT(position("X-Service-Digest"), static_cast<long>(names.size()));
    EXPECT_EQ(post.header("X-Orvi-Service-Protocol"), "2.5");
    EXPECT_EQ(post.header("X-IPC-Magic"), std::string(core::HANDSHAKE_SENTENCE));
    EXPECT_EQ(post.header("X-Service-Digest"), digest ? "true" : "false");
    // Cores go out as a JSON array in the order given, and a missing digest is written as null.
    EXPECT_EQ(post.body,
              fmt::format(R"([{{"name":"a.exe","sha256":"{}"}},{{"name":"b.exe","sha256":null}}])",
                          std::string(64, 'a')));
  }
}

TEST(installation_query, reads_replies_on_the_installer_rules) {
  // Drops the final closing brace of READY_STATUS, appends a key the reader does not know, and
  // closes the object again.
  const std::string status_with_extra_key =
      std::string(READY_STATUS.substr(0, READY_STATUS.size() - 1)) + R"(,"later":[1,{"x":null}]})";
  std::string null_digest(READY_STATUS);
  // The search string includes both quotes, so 4 characters are replaced and the digest becomes a
  // JSON null.
  null_digest.replace(null_digest.find(R"("ab")"), 4, "null");
  std::string unknown_state(READY_STATUS);
  // The first "ready" in READY_STATUS is the core's state, so the core gets the unknown state
  // "gone".
  unknown_state.replace(unknown_state.find("ready"), 5, "gone");
  // The same status in positional form, with every struct written as an array of its fields.
  const std::string array_status =
      R"(["ab",["2.7.4",[2,5],5],[["a.exe",{"state":"ready"}]],false])";

  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string expected_error;  // empty: success; else a prefix of the message
  };
  // An error status does not fail a case by itself: the 422 case fails through its code 1007, and
  // the empty 401 body fails only because it is not JSON.
  const Case cases[] = {
      {"extra key accepted", 200, envelope(status_with_extra_key), ""},
      {"array forms", 200, fmt::format(R"([0,"ok",{}])", array_status), ""},
      {"code 1007 rejected", 422, envelope("null", 1007, "core is busy"),
       "installation inspection rejected: core is busy (1007)"},
      {"code 0 without data", 200, envelope("null"), "service omitted installation status"},
      {"code 0 with absent data", 200, R"({"code":0,"message":"ok"})",
       "service omitted installation status"},
      {"empty 401 body", 401, "", "JSON serialization error: "},
      {"null service digest", 200, envelope(null_digest), "JSON serialization error: invalid type: null, expected a string"},
      {"unknown state", 200, envelope(unknown_state), "JSON serialization error: unknown variant `gone`"},
      {"short envelope array", 200, R"([0,"ok"])",
       "JSON serialization error: invalid length 2, expected struct Response with 3 elements"},
      {"short status array", 200, R"([0,"ok",["ab",["2.7.4",[2,5],5],[]]])",
       "JSON serialization error: invalid length 3, expected struct InstallationStatus with 4 "
       "elements"},
      {"short protocol array", 200, R"([0,"ok",["ab",["2.7.4",[2]],[],false]])",
       "JSON serialization error: invalid length 1, expected struct ProtocolVersion with 2 "
       "elements"},
      {"trailing text", 200, envelope(READY_STATUS) + " x", "JSON serialization error: "},
  };
  // Stored after the table is built but before any query; each case also gets a fresh pipe and a
  // fresh ScriptedService.
  PatientSettings patient;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pipe = unique_pipe_name();
    ScriptedService service;
    service.status = c.status;
    service.body = c.body;
    test_support::PipeResponder responder(pipe, [&](const HttpRequest& r) { return service(r); });
    ASSERT_TRUE(responder.ok());
    const auto status = query(pipe);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(status) << status.error().chain();
      EXPECT_EQ(status->cores.size(), 1u);
    } else {
      ASSERT_FALSE(status);
      // Only a prefix is compared, since the JSON error texts go on past the prefix shown.
      EXPECT_THAT(status.error().message(), StartsWith(c.expected_error));
    }
  }
}

TEST(installation_query, without_a_pipe_fails_to_connect_after_the_retries) {
  const auto pipe = unique_pipe_name();
  const auto started = std::chrono::steady_clock::now();
  // No responder serves this pipe and no settings are stored, so the call uses the defaults and
  // every connection attempt fails.
  const auto status = query(pipe);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("Failed to connect to IPC server: Connection error: "));
  // A links() size of 1 shows that the connection failure is reported as a single message rather
  // than wrapping a cause.
  EXPECT_EQ(status.error().links().size(), 1u) << "a message without a cause chain";
  // The defaults: eight retries 150 ms apart.
  EXPECT_GE(took, 8 * 150ms);
}

TEST(installation_query, a_refused_server_gets_no_request) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  // The check refuses every pid, as for a pipe served by the wrong process.
  const auto status = query(pipe, true, [](std::uint32_t) -> result<void> {
    return Error::msg("Windows named-pipe server does not match the registered LocalSystem "
                      "service process");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Failed to connect to IPC server: Windows named-pipe server does not match the "
            "registered LocalSystem service process");
  // No request reaches a server that fails the identity check, not even GET /magic.
  EXPECT_EQ(responder.requests(), 0u);
}

TEST(ipc_config, calls_use_the_stored_settings_and_the_defaults_when_empty) {
  // Relies on every earlier test having left the store empty, as PatientSettings does on
  // destruction.
  EXPECT_EQ(test_support::run_to_completion(current_ipc_config()), DEFAULT_IPC_CONFIG);
  const IpcConfig quick{250ms, 1, 25ms};
  store(quick);
  EXPECT_EQ(test_support::run_to_completion(current_ipc_config()), quick);
  // With one retry 25 ms apart a missing pipe fails far sooner than with the defaults.
  const auto started = std::chrono::steady_clock::now();
  // With quick stored, the call uses a 250 ms time-out and one retry 25 ms apart.
  EXPECT_FALSE(query(unique_pipe_name()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  store(std::nullopt);
  EXPECT_EQ(test_support::run_to_completion(current_ipc_config()), DEFAULT_IPC_CONFIG);
  // The defaults differ from PatientSettings only in the time-out: 50 ms against 5000 ms.
  EXPECT_EQ(debug_string(DEFAULT_IPC_CONFIG),
            "IpcConfig { default_timeout: 50ms, max_retries: 8, retry_delay: 150ms }");
}

TEST(ipc_config, a_refused_pipe_name_is_an_invalid_endpoint) {
  auto client = test_support::run_to_completion(installer_pipe_client(L"\\\\.\\nopipe", {}));
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), StartsWith("Invalid IPC endpoint: Configuration error: "));
}

TEST(headers, are_appended_with_their_values) {
  // add_protocol_header is applied first, so its header comes first; each call appends rather than
  // replacing.
  const auto request = add_magic_header(add_protocol_header({}));
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0], std::make_pair(std::string("X-Orvi-Service-Protocol"),
                                               std::string("2.5")));
  EXPECT_EQ(request.headers[1], std::make_pair(std::string("X-IPC-Magic"),
                                               std::string(core::HANDSHAKE_SENTENCE)));
}

// The service's process, found through the manager.
std::uint32_t service_pid(SC_HANDLE service) {
  const auto status = query_service_status(service);
  // A failed query yields 0, and the caller asserts that the id is nonzero.
  return status ? status->process_id : 0;
}

TEST(pipe_server_identity, only_the_running_registered_service_passes) {
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager) << manager.error().chain();
  const auto service_pipe = unique_pipe_name();
  test_support::TestService service(
      fmt::format("pipe {}\nreply POST /installation 200 {}\n",
                  core::platform::narrow(service_pipe), envelope(READY_STATUS)));
  ASSERT_TRUE(service.create(manager->get()));
  const std::string quoted = fmt::format("\"{}\"", core::platform::narrow(service.name()));
  const auto check = [&](std::uint32_t pid) {
    return verify_pipe_server_identity_of(service.name(), pid);
  };
  constexpr std::string_view mismatch =
      "Windows named-pipe server does not match the registered LocalSystem service process";

  // Stopped: nothing passes, the test's own pipe gets no request.
  {
    // The service is created but not started, so it has no process and even this process's id is
    // refused.
    EXPECT_EQ(check(::GetCurrentProcessId()).error().message(), mismatch);
    const auto pipe = unique_pipe_name();
    test_support::PipeResponder responder(pipe, test_support::answer_magic);
    // The check fails before any request is sent, so the test pipe sees none.
    EXPECT_FALSE(query(pipe, true, check));
    EXPECT_EQ(responder.requests(), 0u);
  }

  ASSERT_TRUE(service.start_and_wait_running());
  const std::uint32_t pid = service_pid(service.handle());
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(check(pid));
  EXPECT_EQ(check(0).error().message(), mismatch);
  // Any id other than the service's own is refused, including 0.
  EXPECT_EQ(check(pid + 4).error().message(), mismatch);

  // The service's own pipe passes the check and answers.
  ASSERT_TRUE(test_support::eventually([&] { return static_cast<bool>(query(service_pipe, true, check)); }));
  // Another process serving a pipe while the service runs: refused, no request sent.
  {
    const auto pipe = unique_pipe_name();
    test_support::PipeResponder responder(pipe, test_support::answer_magic);
    const auto status = query(pipe, true, check);
    ASSERT_FALSE(status);
    // HasSubstr is used because the mismatch text follows the connection-failure prefix.
    EXPECT_THAT(status.error().message(), HasSubstr(mismatch));
    // At least one connection shows that the client did reach the pipe and then refused it.
    EXPECT_TRUE(test_support::eventually([&] { return responder.connections() >= 1; }));
    EXPECT_EQ(responder.requests(), 0u);
  }

  // Not registered at all.
  const auto missing = test_support::unique_service_name("orvi_missing");
  // An unregistered name fails in the service lookup itself, and the error keeps the manager's
  // code.
  const auto refused = verify_pipe_server_identity_of(missing, ::GetCurrentProcessId());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("failed to query registered service \"{}\"",
                        core::platform::narrow(missing)));
  EXPECT_EQ(refused.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);
  (void)quoted;
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
