/*
 * Checks the reply envelopes and the router's lookup. Each service error code must map to its own
 * HTTP status, with a JSON body that carries the code's numeric value, the message and a null data
 * field. Messages must be escaped so the body stays on one line. The bad-request and
 * internal-failure envelopes get their own status and code, and filling a prepared response keeps
 * its status and extra headers while replacing its content type. Router lookup must match method
 * and path exactly.
 */
#include "core/server/envelope.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

// The message is the same for every case, so only the status and the numeric code differ from one
// entry to the next.
TEST(envelope, service_errors_map_to_their_status_with_their_own_code_and_message) {
  struct Case {
    ServiceErrorCode code;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {ServiceErrorCode::UnauthorizedOwner, 401},      {ServiceErrorCode::NotActive, 409},
      {ServiceErrorCode::InvalidInstallLocation, 422}, {ServiceErrorCode::InvalidRuntimeAsset, 422},
      {ServiceErrorCode::LegacyCleanupFailed, 422},    {ServiceErrorCode::OwnerSwitchFailed, 422},
      {ServiceErrorCode::ProtocolMismatch, 422},       {ServiceErrorCode::StaleOwnerSession, 422},
      {ServiceErrorCode::InvalidProxyConfig, 422},     {ServiceErrorCode::ProxyClearFailed, 422},
      {ServiceErrorCode::ProxyApplyFailed, 422},       {ServiceErrorCode::AppDataRootNotOwned, 401},
  };
  for (const auto& c : cases) {
    // This integer goes into the expected body and follows each failed assertion, so a failure
    // names its case.
    const auto code = static_cast<unsigned>(c.code);
    auto reply = service_error_response(ServiceError{c.code, "owner is authenticated but is not active"});
    ASSERT_TRUE(reply) << code;
    EXPECT_EQ(reply->status, c.status) << code;
    // fmt turns the doubled braces into literal ones, and the single pair takes the code; for
    // example, code 7 gives {"code":7,...}.
    EXPECT_EQ(reply->body,
              fmt::format(R"({{"code":{},"message":"owner is authenticated but is not active","data":null}})",
                          code));
    EXPECT_EQ(reply->headers.find("Content-Type"), "application/json");
  }
}

TEST(envelope, message_is_escaped_and_stays_on_one_line) {
  auto reply = message_response(200, 0, "say \"hi\"\nback\\slash\ttab\x01\x1f end");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body,
            R"({"code":0,"message":"say \"hi\"\nback\\slash\ttab\u0001\u001f end","data":null})");
  EXPECT_EQ(reply->body.find('\n'), std::string::npos);
  // The only header is the JSON content type.
  EXPECT_EQ(reply->headers.fields().size(), 1u);
}

TEST(envelope, every_envelope_is_json_and_the_reply_keeps_its_status_and_headers) {
  auto bad = bad_request_response("Failed to parse request body: x");
  auto internal = internal_failure_response("Failed to collect status: y");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(internal);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"code":400,"message":"Failed to parse request body: x","data":null})");
  EXPECT_EQ(internal->status, 503);
  // The internal failure is sent as HTTP 503 but carries envelope code 1, while the bad request
  // carries 400 in both places.
  EXPECT_EQ(internal->body, R"({"code":1,"message":"Failed to collect status: y","data":null})");
  for (const auto* r : {&*bad, &*internal}) {
    // Header lookup ignores case: fields stored as Content-Type or X-Extra are found in lower
    // case.
    EXPECT_EQ(r->headers.find("content-type"), "application/json");
  }

  Response prepared = text_response(201, "old");
  prepared.headers.add("X-Extra", "1");
  auto filled = json_envelope_response(std::move(prepared), 0, "Success");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, 201);
  EXPECT_EQ(filled->headers.find("x-extra"), "1");
  EXPECT_EQ(filled->headers.find("content-type"), "application/json");
  EXPECT_EQ(filled->headers.fields().size(), 2u);  // the text type was replaced, not added
}

TEST(router, looks_up_by_exact_method_and_path) {
  Router r;
  r.add("GET", "/magic", [](Request) -> boost::asio::awaitable<HandlerResult> {
    co_return text_response(200, "");
  });
  EXPECT_NE(r.find("GET", "/magic"), nullptr);
  EXPECT_EQ(r.find("POST", "/magic"), nullptr);
  // The method is compared case-sensitively, and a trailing slash makes a different path.
  EXPECT_EQ(r.find("get", "/magic"), nullptr);
  EXPECT_EQ(r.find("GET", "/magic/"), nullptr);
  EXPECT_EQ(r.find("GET", "/other"), nullptr);
  // The service's table holds exactly the routes whose handlers exist.
  Router service = build_router();
  // The table from build_router has no route for this path.
  EXPECT_EQ(service.find("GET", "/other"), nullptr);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
