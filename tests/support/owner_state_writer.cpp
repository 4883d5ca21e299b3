// owner-state-writer ROOT: writes the owner state files of the service root ROOT in a loop until
// it is killed, for the test that kills a writer at varied moments. Each round stores new writer
// settings that carry the desired state's own generation (so a reader can tell a whole value
// from a mix) and commits the owner again, then prints "round <desired generation>". Anything
// unexpected prints "error <what>" and ends the program with 1.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/desired.hpp"
#include "core/paths/service_paths.hpp"
#include "management/owner_key.hpp"
#include "support/owner_state_writer.hpp"
#include "support/round_loop.hpp"

namespace {

using namespace tolm_quarn_service_ipc;
using namespace tolm_quarn_service_ipc::core;
using test_support::fail_round;

boost::asio::awaitable<void> write_forever(paths::ServicePaths paths) {
  const OwnerIdentity identity = WindowsIdentity{std::string(test_support::WRITER_OWNER_SID)};
  const std::string key = management::owner_key(identity);
  for (;;) {
    auto current = co_await desired::load_owner_desired_state_at(paths, key);
    if (!current) fail_round(current.error().chain());
    const std::uint64_t next = current->generation + 1;
    // Arguments are named first: g++ 12 mishandles temporaries inside a co_await.
    const WriterConfig settings = test_support::writer_settings_for(next);
    auto stored = co_await desired::persist_writer_desired_state_at(paths, key, settings);
    if (!stored || stored->generation != next) fail_round("desired state update went astray");
    // The update only warns when its write fails: read back to see that it landed.
    auto written = co_await desired::load_owner_desired_state_at(paths, key);
    if (!written || *written != *stored) fail_round("desired state was not written");

    const std::string root(test_support::WRITER_APP_DATA_ROOT);
    const std::string token(test_support::WRITER_SESSION_TOKEN);
    auto committed = co_await desired::commit_active_owner_at(paths, key, identity, root, token);
    if (!committed) fail_round(committed.error().chain());

    test_support::report_round(next);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  return test_support::run_round_loop(argc, argv, "owner-state-writer ROOT",
                                      [](const wchar_t* root) {
                                        return write_forever(paths::service_paths_for(root));
                                      });
}
