// The shipped programs' pipe-server account (linked here as in the shipped programs): LocalSystem,
// which under Wine no process is, so every server is refused.
#include "client/pipe_client.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handshake.hpp"
#include "core/platform/wide.hpp"
#include "support/eventually.hpp"
#include "support/pipe_responder.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::client {
namespace {

using namespace std::chrono_literals;

TEST(pipe_client_shipped, refuses_a_server_that_does_not_run_as_local_system) {
  // The process id in the pipe name keeps test processes that run at the same time from sharing a
  // pipe.
  const std::wstring pipe = core::platform::widen(
      fmt::format("\\\\.\\pipe\\orvi-test-client-shipped-{}", ::GetCurrentProcessId()));
  test_support::PipeResponder responder(pipe, test_support::answer_magic);
  ASSERT_TRUE(responder.ok());

  // Checking this test process directly is refused, because it does not run as S-1-5-18.
  auto refused = require_server_account(::GetCurrentProcessId());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("not as S-1-5-18"));

  // Uses a 150 ms time-out with the same short settings as a probe, so the refusal comes quickly.
  auto client = PipeClient::create(pipe, PipeClientSettings{150ms, 1, 25ms}, require_server_account);
  ASSERT_TRUE(client);
  PipeRequest request;
  request.target = "/magic";
  request.headers.emplace_back(core::MAGIC_HEADER, core::HANDSHAKE_SENTENCE);
  auto response = test_support::run_to_completion(client->send(request));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), ::testing::HasSubstr("not as S-1-5-18"));
  // The client connected, yet the responder read no request. The account check runs after
  // connecting and before any byte is written.
  EXPECT_TRUE(test_support::eventually([&] { return responder.connections() >= 1; }));
  EXPECT_EQ(responder.requests(), 0u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::client
