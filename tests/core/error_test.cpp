/*
 * Checks how a chained error shows itself. Plain formatting gives only the outermost context,
 * `{:#}` joins every link with ": ", and report() lists the causes under "Caused by:".
 * find_service_error() and os_code() look through every link of the chain. The two helpers show
 * ORVI_TRY passing a failure up with context added.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc {
namespace {

result<int> parse_positive(int v) {
  if (v <= 0) return Error::msg("value is not positive");
  return v;
}

result<int> doubled(int v) {
  // On failure ORVI_TRY returns the error from doubled with "failed to read value" wrapped around
  // it; on success it binds x. So doubled(-1) fails, while doubled(4) gives 8.
  ORVI_TRY(int x, parse_positive(v).context("failed to read value"));
  return x * 2;
}

TEST(error_chain, text_forms_and_report) {
  Error e = Error::service(ServiceErrorCode::InvalidRuntimeAsset, "x")
                .context("inner context")
                .context("outer context");
  EXPECT_EQ(fmt::format("{}", e), "outer context");
  EXPECT_EQ(fmt::format("{:#}", e), "outer context: inner context: x");
  // The outermost link goes on the first line, and the inner links are numbered from 0 with the
  // innermost last. An error with one link has no "Caused by:" section at all.
  EXPECT_EQ(e.report(), "outer context\n\nCaused by:\n    0: inner context\n    1: x");
  EXPECT_EQ(Error::msg("alone").report(), "alone");
}

TEST(error_chain, service_error_is_found_anywhere_in_the_chain) {
  Error plain = Error::msg("a").context("b");
  EXPECT_EQ(plain.find_service_error(), nullptr);
  Error deep = Error::service(ServiceErrorCode::UnauthorizedOwner, "owner token mismatch")
                   .context("failed to authenticate");
  ASSERT_NE(deep.find_service_error(), nullptr);
  EXPECT_EQ(deep.find_service_error()->code, ServiceErrorCode::UnauthorizedOwner);
  EXPECT_EQ(deep.find_service_error()->message, "owner token mismatch");
}

TEST(error_chain, os_error_link) {
  Error e = Error::os(5, "Access is denied.").context("failed to open");
  // The OS link adds " (os error N)" to its text, and os_code() finds N under the context.
  EXPECT_EQ(fmt::format("{:#}", e), "failed to open: Access is denied. (os error 5)");
  EXPECT_EQ(e.os_code(), 5u);
  EXPECT_EQ(Error::msg("x").os_code(), std::nullopt);
}

TEST(service_error, text_and_debug_forms) {
  ServiceError e{ServiceErrorCode::InvalidRuntimeAsset, "x"};
  EXPECT_EQ(Error::service(e.code, e.message).message(), "x");
  EXPECT_EQ(debug_string(e), R"(ServiceError { code: InvalidRuntimeAsset, message: "x" })");
  EXPECT_EQ(static_cast<int>(ServiceErrorCode::AppDataRootNotOwned), 1012);
}

TEST(result, try_propagates_with_context) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "failed to read value: value is not positive");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
