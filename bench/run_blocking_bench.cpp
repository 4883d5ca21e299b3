// The round trip of run_blocking: a coroutine hands trivial work to the blocking pool and resumes
// when the pool thread has posted its completion back. On a loop run by one thread (one coroutine)
// and by eight (eight coroutines, each on a strand of its own); per setting, the median and p90 of
// the single calls in microseconds and the calls per second, best of five runs by median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/blocking.hpp"

namespace asio = boost::asio;
using namespace tolm_quarn_service_ipc::core::async;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int warm_up_calls = 200;
constexpr int timed_calls = 5000;

asio::awaitable<void> calls(BlockingPool& pool, std::vector<double>& us) {
  for (int i = 0; i < warm_up_calls + timed_calls; ++i) {
    const auto t0 = clock_type::now();
    auto work = [] { return 1; };
    co_await run_blocking(pool, std::move(work));
    if (i >= warm_up_calls) {
      us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
  }
}

struct Run {
  double median = 0;
  double p90 = 0;
  double per_second = 0;
};

Run run_once(BlockingPool& pool, int threads) {
  asio::io_context loop(threads);
  std::vector<std::vector<double>> samples(threads);
  for (int c = 0; c < threads; ++c) {
    asio::co_spawn(asio::make_strand(loop), calls(pool, samples[c]), asio::detached);
  }
  const auto t0 = clock_type::now();
  std::vector<std::thread> runners;
  for (int t = 1; t < threads; ++t) runners.emplace_back([&loop] { loop.run(); });
  loop.run();
  for (auto& r : runners) r.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Run out;
  out.median = all[all.size() / 2];
  out.p90 = all[all.size() * 9 / 10];
  out.per_second = static_cast<double>(threads) * (warm_up_calls + timed_calls) / seconds;
  return out;
}

}  // namespace

int main() {
  BlockingPool pool(512);
  for (int threads : {1, 8}) {
    Run best;
    for (int run = 0; run < 5; ++run) {
      const Run r = run_once(pool, threads);
      if (run == 0 || r.median < best.median) best = r;
    }
    std::printf("run_blocking round trip, loop of %d thread%s (%d coroutine%s): median %.1f us, "
                "p90 %.1f us, %.0f calls/s\n",
                threads, threads == 1 ? "" : "s", threads, threads == 1 ? "" : "s", best.median,
                best.p90, best.per_second);
  }
  return 0;
}
