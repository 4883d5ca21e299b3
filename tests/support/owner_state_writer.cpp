// owner-state-writer ROOT: writes the owner state files of the service root ROOT in a loop until
// it is killed, for the test that kills a writer at varied moments. Each round stores new writer
// settings that carry the desired state's own generation (so a reader can tell a whole value
// from a mix) and commits the owner again, then prints "round <desired generation>". Anything
// unexpected prints "error <what>" and ends the program with 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "core/desired.hpp"
#include "core/paths/service_paths.hpp"
#include "management/owner_key.hpp"
#include "support/owner_state_writer.hpp"

namespace {

using namespace tolm_quarn_service_ipc;
using namespace tolm_quarn_service_ipc::core;

[[noreturn]] void fail(const std::string& what) {
  std::fputs(fmt::format("error {}\n", what).c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

boost::asio::awaitable<void> write_forever(paths::ServicePaths paths) {
  const OwnerIdentity identity = WindowsIdentity{std::string(test_support::WRITER_OWNER_SID)};
  const std::string key = management::owner_key(identity);
  for (;;) {
    auto current = co_await desired::load_owner_desired_state_at(paths, key);
    if (!current) fail(current.error().chain());
    const std::uint64_t next = current->generation + 1;
    // Arguments are named first: g++ 12 mishandles temporaries inside a co_await.
    const WriterConfig settings = test_support::writer_settings_for(next);
    auto stored = co_await desired::persist_writer_desired_state_at(paths, key, settings);
    if (!stored || stored->generation != next) fail("desired state update went astray");
    // The update only warns when its write fails: read back to see that it landed.
    auto written = co_await desired::load_owner_desired_state_at(paths, key);
    if (!written || *written != *stored) fail("desired state was not written");

    const std::string root(test_support::WRITER_APP_DATA_ROOT);
    const std::string token(test_support::WRITER_SESSION_TOKEN);
    auto committed = co_await desired::commit_active_owner_at(paths, key, identity, root, token);
    if (!committed) fail(committed.error().chain());

    std::fputs(fmt::format("round {}\n", next).c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: owner-state-writer ROOT\n", stderr);
    return 2;
  }
  const paths::ServicePaths paths = paths::service_paths_for(argv[1]);
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, write_forever(paths), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  ctx.run();
  return 1;
}
