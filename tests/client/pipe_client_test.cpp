#include "client/pipe_client.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tlhelp32.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/loop.hpp"
#include "core/handshake.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "support/eventually.hpp"
#include "support/pipe_responder.hpp"
#include "support/pipe_server_account.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;

std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return core::platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-client-{}-{}",
                                           ::GetCurrentProcessId(), counter.fetch_add(1)));
}

// A probe's short time-out, for the tests of time-outs; a reply that comes is waited for generously
// (a busy machine can take longer than a probe's budget to answer).
constexpr PipeClientSettings probe_like{150ms, 1, 25ms};
constexpr PipeClientSettings generous{10s, 1, 25ms};

PipeRequest magic_request() {
  PipeRequest request;
  request.target = "/magic";
  request.headers.emplace_back(core::MAGIC_HEADER, core::HANDSHAKE_SENTENCE);
  return request;
}

result<PipeResponse> send(const std::wstring& pipe, PipeRequest request,
                          PipeClientSettings settings = generous,
                          ServerCheck check = require_server_account) {
  auto client = PipeClient::create(pipe, settings, std::move(check));
  if (!client) return client.error();
  return test_support::run_to_completion(client->send(std::move(request)));
}

TEST(pipe_client, sends_the_request_and_reads_the_whole_reply) {
  const auto pipe = unique_pipe_name();
  std::mutex seen_mutex;
  test_support::HttpRequest seen;
  test_support::PipeResponder responder(pipe, [&](const test_support::HttpRequest& request) {
    std::lock_guard lock(seen_mutex);
    seen = request;
    return test_support::answer_magic(request);
  });
  ASSERT_TRUE(responder.ok());

  std::uint32_t checked_pid = 0;
  auto response = send(pipe, magic_request(), generous, [&](std::uint32_t pid) {
    checked_pid = pid;
    return require_server_account(pid);
  });
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, core::MAGIC_GREETING);
  EXPECT_THAT(response->headers, ::testing::Contains(std::pair<std::string, std::string>(
                                     "Content-Type", std::string(core::MAGIC_CONTENT_TYPE))));
  // The server check saw the process that serves the pipe: this one.
  EXPECT_EQ(checked_pid, ::GetCurrentProcessId());

  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/magic");
  EXPECT_EQ(seen.header("X-IPC-Magic"), std::string(core::HANDSHAKE_SENTENCE));
  EXPECT_TRUE(seen.body.empty());
}

// Threads of this process now, from a Toolhelp snapshot.
std::size_t thread_count() {
  core::platform::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  std::size_t count = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  return count;
}

// Each call runs on an event loop of its own, whose time-out starts the loop's timer thread; the
// loop's end must end that thread too.
TEST(pipe_client, a_call_leaves_no_thread_behind) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  ASSERT_TRUE(responder.ok());
  ASSERT_TRUE(send(pipe, magic_request()));
  const std::size_t after_one = thread_count();
  ASSERT_GT(after_one, 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(pipe, magic_request()));
  EXPECT_EQ(thread_count(), after_one);
}

// Keeps creating event handles and checks that each stays valid until it closes it itself: a
// handle value that something else in the process closes twice sooner or later closes one of them
// (Windows and Wine hand a freed handle value out again at once).
class HandleWatch {
 public:
  HandleWatch() : thread_([this] { watch(); }) {}
  ~HandleWatch() {
    stop_.store(true);
    thread_.join();
  }
  int broken() const { return broken_.load(); }

 private:
  void watch() {
    while (!stop_.load()) {
      HANDLE events[16];
      for (HANDLE& e : events) e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      for (int pass = 0; pass < 4; ++pass) {
        for (HANDLE e : events) {
          if (e != nullptr && ::WaitForSingleObject(e, 0) != WAIT_TIMEOUT) broken_.fetch_add(1);
        }
      }
      for (HANDLE e : events) {
        if (e != nullptr && !::CloseHandle(e)) broken_.fetch_add(1);
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> broken_{0};
  std::thread thread_;
};

// Replies arriving right at the time-out, round after round, to calls on a loop of four threads:
// the time-out's close and the exchange's own close must never run at once. The calls start on
// the loop's bare executor on purpose: the exchange must not rely on its caller's strand.
TEST(pipe_client, a_reply_at_the_time_out_on_several_threads_closes_each_handle_once) {
  constexpr auto timeout = 20ms;
  constexpr int pairs = 6;
  constexpr int rounds = 150;
  std::vector<std::unique_ptr<test_support::PipeResponder>> responders;
  std::vector<std::wstring> pipes;
  for (int p = 0; p < pairs; ++p) {
    pipes.push_back(unique_pipe_name());
    auto turn = std::make_shared<std::atomic<int>>(0);
    responders.push_back(std::make_unique<test_support::PipeResponder>(
        pipes.back(), [turn, timeout](const test_support::HttpRequest& request) {
          // Around the time-out: the request left right after the client's timer started.
          const int step = turn->fetch_add(1) % 5;
          std::this_thread::sleep_for(timeout - 2ms + step * 1ms);
          return test_support::answer_magic(request);
        }));
    ASSERT_TRUE(responders.back()->ok());
  }

  HandleWatch watch;
  asio::io_context loop(4);
  auto threads = core::async::LoopThreads::start(loop, 4);
  ASSERT_TRUE(threads) << threads.error().chain();
  std::atomic<int> replies{0}, timeouts{0}, others{0};
  std::mutex other_mutex;
  std::string other;
  auto calls = [&](std::wstring pipe) -> asio::awaitable<void> {
    auto client = PipeClient::create(pipe, PipeClientSettings{timeout, 8, 50ms},
                                     require_server_account);
    for (int r = 0; r < rounds; ++r) {
      auto response = co_await client->send(magic_request());
      if (response && response->status == 200) {
        replies.fetch_add(1);
      } else if (!response && response.error().message().starts_with("Timeout error")) {
        timeouts.fetch_add(1);
      } else {
        others.fetch_add(1);
        std::lock_guard lock(other_mutex);
        other = response ? fmt::format("status {}", response->status) : response.error().chain();
      }
    }
  };
  std::atomic<int> ended{0};
  for (const auto& pipe : pipes) {
    asio::co_spawn(loop, calls(pipe), [&ended](std::exception_ptr) { ended.fetch_add(1); });
  }
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (ended.load() < pairs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ended.load(), pairs);
  threads->stop_and_join();
  EXPECT_EQ(replies.load() + timeouts.load(), pairs * rounds) << "for example: " << other;
  EXPECT_EQ(watch.broken(), 0) << "a handle of the process was closed twice";
  // Both outcomes came up, or the rounds missed the moment they were meant for.
  EXPECT_GT(replies.load(), 0);
  EXPECT_GT(timeouts.load(), 0);
}

TEST(pipe_client, an_error_status_is_a_reply_and_a_body_is_sent_with_its_length) {
  const auto pipe = unique_pipe_name();
  std::mutex seen_mutex;
  std::string seen_body;
  test_support::PipeResponder responder(pipe, [&](const test_support::HttpRequest& request) {
    std::lock_guard lock(seen_mutex);
    seen_body = request.body;
    return std::optional<test_support::HttpReply>(test_support::HttpReply{401, {}, {}});
  });
  PipeRequest request;
  request.method = "POST";
  request.target = "/installation";
  request.body = R"([{"name":"x","sha256":null}])";
  auto response = send(pipe, request);
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 401u);
  EXPECT_TRUE(response->body.empty());
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen_body, request.body);
}

TEST(pipe_client, a_refused_server_gets_no_request) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  auto response = send(pipe, magic_request(), probe_like,
                       [](std::uint32_t) -> result<void> { return Error::msg("not that one"); });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "not that one");
  // The connection was made and closed again without a byte of request.
  EXPECT_TRUE(test_support::eventually([&] { return responder.connections() >= 1; }));
  EXPECT_EQ(responder.requests(), 0u);
}

TEST(pipe_client, the_server_account_check_refuses_another_account) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  {
    test_support::ScopedPipeServerAccount local_system(L"S-1-5-18");
    auto refused = require_server_account(::GetCurrentProcessId());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("not as S-1-5-18"));
    auto response = send(pipe, magic_request());
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), HasSubstr("not as S-1-5-18"));
  }
  EXPECT_EQ(responder.requests(), 0u);
  // The test's own user is the account of test builds.
  EXPECT_TRUE(require_server_account(::GetCurrentProcessId()));
  EXPECT_TRUE(send(pipe, magic_request()));
}

TEST(pipe_client, a_server_that_never_answers_times_out) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(
      pipe, [](const test_support::HttpRequest&) { return std::optional<test_support::HttpReply>(); });
  const auto start = std::chrono::steady_clock::now();
  auto response = send(pipe, magic_request(), probe_like);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Timeout error: operation timed out after 150ms");
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 2s);
  // A request of its own overrides the default time-out.
  PipeRequest longer = magic_request();
  longer.timeout = 300ms;
  auto second = send(pipe, longer, probe_like);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Timeout error: operation timed out after 300ms");
  // A request that reached a server is not repeated: one connection per request.
  EXPECT_TRUE(test_support::eventually([&] { return responder.connections() >= 2; }));
  EXPECT_EQ(responder.connections(), 2u);
  // Unless it says it may be: then every retry is used, and the last attempt's error is the result.
  PipeRequest repeated = magic_request();
  repeated.retry_on_timeout = true;
  auto third = send(pipe, repeated, PipeClientSettings{150ms, 2, 25ms});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Timeout error: operation timed out after 150ms");
  EXPECT_TRUE(test_support::eventually([&] { return responder.connections() >= 5; }));
  EXPECT_EQ(responder.connections(), 5u);
}

TEST(pipe_client, a_request_that_may_be_repeated_gets_its_answer_after_a_time_out) {
  const auto pipe = unique_pipe_name();
  std::atomic<int> seen{0};
  test_support::PipeResponder responder(pipe, [&](const test_support::HttpRequest& request) {
    // The first request is left hanging, as by a server too busy to answer in time.
    if (seen.fetch_add(1) == 0) return std::optional<test_support::HttpReply>();
    return test_support::answer_magic(request);
  });
  PipeRequest request = magic_request();
  request.retry_on_timeout = true;
  // Every later attempt is answered; a busy machine may still let one of them time out too.
  auto response = send(pipe, request, PipeClientSettings{150ms, 8, 25ms});
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 200u);
  // The answer ends the attempts.
  const int attempts = seen.load();
  EXPECT_GE(attempts, 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.load(), attempts);
}

TEST(pipe_client, a_slow_server_check_does_not_count_against_the_time_out) {
  const auto pipe = unique_pipe_name();
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  // Twice the 1 s time-out, spent before the first byte goes out.
  constexpr PipeClientSettings one_second{1s, 1, 25ms};
  auto response = send(pipe, magic_request(), one_second, [](std::uint32_t pid) {
    ::Sleep(2000);
    return require_server_account(pid);
  });
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(responder.connections(), 1u);
}

TEST(pipe_client, a_missing_pipe_is_tried_once_more_after_the_delay) {
  const auto pipe = unique_pipe_name();
  for (const unsigned retries : {0u, 1u}) {
    const auto start = std::chrono::steady_clock::now();
    auto response = send(pipe, magic_request(), PipeClientSettings{150ms, retries, 400ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), StartsWith("Connection error: "));
    EXPECT_EQ(response.error().os_code(), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    if (retries == 0) {
      EXPECT_LT(elapsed, 400ms);
    } else {
      EXPECT_GE(elapsed, 400ms);
    }
  }
}

TEST(pipe_client, a_server_that_closes_without_a_reply_is_reported) {
  const auto pipe = unique_pipe_name();
  core::platform::unique_hfile server(::CreateNamedPipeW(
      pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server);
  std::thread closer([&] {
    ::ConnectNamedPipe(server.get(), nullptr);
    char buffer[512];
    DWORD got = 0;
    ::ReadFile(server.get(), buffer, sizeof buffer, &got, nullptr);
    server.reset();
  });
  auto response = send(pipe, magic_request(), PipeClientSettings{2000ms, 0, 25ms});
  closer.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Stream closed unexpectedly");
}

struct name_case {
  const char* name;
  const wchar_t* pipe;
};
class pipe_client_refuses : public ::testing::TestWithParam<name_case> {};

TEST_P(pipe_client_refuses, a_name_that_is_no_local_pipe) {
  std::wstring pipe = GetParam().pipe;
  if (pipe == L"nul") pipe = std::wstring(L"\\\\.\\pipe\\orvi\0x", 15);
  auto client = PipeClient::create(pipe, probe_like, require_server_account);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), StartsWith("Configuration error: "));
}

INSTANTIATE_TEST_SUITE_P(
    names, pipe_client_refuses,
    ::testing::Values(name_case{"empty", L""}, name_case{"plain_name", L"orvi-service"},
                      name_case{"prefix_alone", L"\\\\.\\pipe\\"},
                      name_case{"remote_pipe", L"\\\\server\\pipe\\orvi-service"},
                      name_case{"a_file", L"C:\\orvi-service"}, name_case{"holds_nul", L"nul"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(pipe_client, accepts_the_prefix_in_any_letter_case) {
  EXPECT_TRUE(PipeClient::create(L"\\\\.\\PIPE\\orvi-service", probe_like, require_server_account));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::client
