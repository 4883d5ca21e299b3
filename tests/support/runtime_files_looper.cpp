// runtime_files_looper DIR: writes DIR\gen\written.dat with write_runtime_file and copies
// DIR\src-a.dat and DIR\src-b.dat in turn to DIR\gen\copied.dat with copy_runtime_asset, over and
// over, until it is killed. Prints "ready" once both targets exist. DIR must be canonical.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime_generation/staging.hpp"
#include "support/runtime_files_looper.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tolm_quarn_service_ipc;
using namespace tolm_quarn_service_ipc::core::runtime_generation;

[[noreturn]] void fail(const char* step, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", step, error.chain().c_str());
  std::exit(3);
}

asio::awaitable<void> loop(fs::path dir) {
  const std::string contents[2] = {test_support::looper_content(0),
                                   test_support::looper_content(1)};
  const fs::path sources[2] = {dir / L"src-a.dat", dir / L"src-b.dat"};
  for (unsigned i = 0;; ++i) {
    auto written = co_await write_runtime_file(dir / L"gen" / L"written.dat", contents[i % 2]);
    if (!written) fail("write", written.error());
    auto copied = co_await copy_runtime_asset(sources[i % 2], dir / L"gen" / L"copied.dat",
                                              SourceFileId{});
    if (!copied) fail("copy", copied.error());
    if (i == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  asio::io_context ctx;
  asio::co_spawn(ctx, loop(fs::path(argv[1])), asio::detached);
  ctx.run();
  return 0;
}
