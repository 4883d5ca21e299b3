// The frame of the test-only programs that repeat a step in rounds until their test kills them,
// telling the test on standard output how far they got: "round <n>" after each round, and
// "error <what>" with exit code 1 on anything unexpected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace tolm_quarn_service_ipc::test_support {

[[noreturn]] inline void fail_round(const std::string& what) {
  std::fputs(fmt::format("error {}\n", what).c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

// Flushed at once: the test reads each line while the program runs, and then kills it.
inline void report_round(std::uint64_t round) {
  std::fputs(fmt::format("round {}\n", round).c_str(), stdout);
  std::fflush(stdout);
}

// Runs `rounds(argv[1])`, an awaitable that loops until the program is killed, on an event loop of
// its own; prints "usage: <usage>" and returns 2 unless the program got exactly that argument.
template <class Rounds>
int run_round_loop(int argc, wchar_t** argv, std::string_view usage, Rounds rounds) {
  if (argc != 2) {
    std::fputs(fmt::format("usage: {}\n", usage).c_str(), stderr);
    return 2;
  }
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, rounds(argv[1]), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fail_round(e.what());
    }
  });
  ctx.run();
  return 1;  // the rounds end only by a kill or a failure
}

}  // namespace tolm_quarn_service_ipc::test_support
