/*
 * Tests the wrappers around the Windows service manager: mapping raw status values to
 * ServiceRunState and its names, and opening, configuring, starting and stopping a registered test
 * service. They also test require_service_stopped, which passes only for a service that is stopped
 * or not registered. Each lifecycle test creates its own TestService, whose constructor string is
 * a behaviour script; "stop_pending_forever" leaves the service in StopPending after a stop
 * request.
 */
#include "management/service_manager.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "management/installed_directories.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/registered_service.hpp"
#include "support/test_service.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

using core::platform::unique_schandle;
using test_support::eventually;
using test_support::TestService;

TEST(service_run_state, names_every_state_and_refuses_values_outside_the_range) {
  // Values 1 to 7 are the Windows constants SERVICE_STOPPED to SERVICE_PAUSED, in the same order.
  const std::pair<std::uint32_t, std::string_view> names[] = {
      {1, "Stopped"},        {2, "StartPending"}, {3, "StopPending"}, {4, "Running"},
      {5, "ContinuePending"}, {6, "PausePending"}, {7, "Paused"}};
  for (const auto& [value, name] : names) {
    const auto state = service_run_state_from(value);
    ASSERT_TRUE(state) << value;
    EXPECT_EQ(service_run_state_name(*state), name);
  }
  // 0 and 8 lie just outside that range, and 0xFFFFFFFF tests the top of uint32.
  for (const std::uint32_t value : {0u, 8u, 0xFFFF'FFFFu}) {
    const auto state = service_run_state_from(value);
    ASSERT_FALSE(state) << value;
    EXPECT_EQ(state.error().message(), "invalid service status value");
  }
}

TEST(service_manager, a_missing_service_keeps_its_windows_error_and_counts_as_stopped) {
  auto manager = connect_service_manager(SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager) << manager.error().chain();
  const auto name = test_support::unique_service_name("orvi_missing");
  const auto service = open_service(manager->get(), name, SERVICE_QUERY_STATUS);
  ASSERT_FALSE(service);
  // The failure to open keeps the raw Windows code in os_code while the message stays generic.
  EXPECT_EQ(service.error().message(), "IO error in winapi call");
  EXPECT_EQ(service.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(require_service_stopped(name)) << "a service that is not registered has stopped";
}

TEST(service_manager, creates_queries_starts_stops_changes_and_deletes_a_service) {
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager) << manager.error().chain();
  // An empty behaviour script, since this test needs only a service that runs and stops.
  TestService service("");
  ASSERT_TRUE(service.create(manager->get()));

  const auto config = query_service_config(service.handle());
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->account, L"LocalSystem");
  EXPECT_EQ(config->binary_path, service.definition().binary_path);
  EXPECT_EQ(config->start_type, std::uint32_t{SERVICE_DEMAND_START});
  // TestService registers its services as LocalSystem with demand start, and uses the name plus "
  // display" as the display name.
  EXPECT_EQ(config->display_name, service.name() + L" display");

  auto changed = service.definition();
  changed.display_name = L"changed";
  // The start type is put back to demand start before starting, since a disabled service cannot be
  // started.
  changed.start_type = SERVICE_DISABLED;
  ASSERT_TRUE(change_service_config(service.handle(), changed));
  EXPECT_EQ(query_service_config(service.handle())->display_name, L"changed");
  changed.start_type = SERVICE_DEMAND_START;
  ASSERT_TRUE(change_service_config(service.handle(), changed));

  ASSERT_TRUE(service.start_and_wait_running());
  EXPECT_NE(query_service_status(service.handle())->process_id, 0u);
  // While the service is Running the check fails, and its text names the state.
  const auto running = require_service_stopped(service.name());
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().chain(), "service is Running; Sidecar fallback requires a stopped service");

  ASSERT_TRUE(stop_service(service.handle()));
  // Stopping is asynchronous, so the state is polled until Stopped.
  EXPECT_TRUE(eventually([&] {
    const auto status = query_service_status(service.handle());
    return status && status->state == ServiceRunState::Stopped;
  }));
  EXPECT_TRUE(require_service_stopped(service.name()));
  // Told to stop once more: the manager's own "not active" code (1062) comes through.
  const auto again = stop_service(service.handle());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST(service_manager, a_service_still_stopping_is_not_stopped) {
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager) << manager.error().chain();
  TestService service("stop_pending_forever");
  ASSERT_TRUE(service.create(manager->get()));
  ASSERT_TRUE(service.start_and_wait_running());
  ASSERT_TRUE(stop_service(service.handle()));
  // StopPending appears only once the stop request is handled, so it is polled.
  ASSERT_TRUE(eventually([&] {
    const auto status = query_service_status(service.handle());
    return status && status->state == ServiceRunState::StopPending;
  }));
  // A service still in StopPending is refused just like a running one.
  const auto stopping = require_service_stopped(service.name());
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().chain(),
            "service is StopPending; Sidecar fallback requires a stopped service");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
