/*
 * Tests pump_core_output, which reads a core's output pipe on an asio loop and feeds each line to
 * the in-memory core log and the core log file. The first test checks line splitting, invalid
 * bytes, an overlong line and an unterminated final line. The second checks that aborting the
 * reader releases its pipe end.
 */
#include "core/core_output.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/task.hpp"
#include "core/core_log.hpp"
#include "core/core_log_file.hpp"
#include "support/overlapped_pipe.hpp"
#include "support/service_loop.hpp"
#include "support/temp_dir.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
using async::spawn_task;
using async::TaskHandle;

using test_support::ServiceLoop;

TEST(pump_core_output, feeds_the_memory_log_and_the_file_line_by_line) {
  test::TempDir dir("pump");
  ASSERT_TRUE(configure_core_log_writer(WriterConfig{dir.path(), 1 << 20, 5}));
  clear_core_log();
  ServiceLoop loop;
  auto pipe = test::make_overlapped_pipe();
  ASSERT_TRUE(pipe.read_end && pipe.write_end);
  auto task = spawn_task(loop.ctx.get_executor(),
                         pump_core_output(log::Level::Info, std::move(pipe.read_end)));

  std::string out;
  for (int i = 0; i < 148; ++i) out += "line " + std::to_string(i) + "\r\n";
  out += "bad \xFF\xFE byte\n";
  out += std::string(20'000, 'x') + "\n";  // longer than one read
  // This line has a CR but no LF. It is still emitted at end of pipe, with its CR kept.
  out += "last without line feed\r";
  // In pieces, as a core's writes arrive.
  for (std::size_t i = 0; i < out.size(); i += 777) {
    ASSERT_TRUE(test::write_all(pipe.write_end.get(), std::string_view(out).substr(i, 777)));
  }
  // End-of-file on the read end is what lets the pump task complete.
  pipe.write_end.reset();  // the core exits

  EXPECT_TRUE(loop.run(task.join()).completed());
  const auto lines = core_log_lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[0], "line 51");
  EXPECT_EQ(lines[96], "line 147");
  EXPECT_EQ(lines[97], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
  EXPECT_EQ(lines[98], std::string(20'000, 'x'));
  EXPECT_EQ(lines[99], "last without line feed\r");

  ASSERT_TRUE(flush_core_log_writer());
  const std::string file = test::read_file(dir.file("service_latest.log"));
  EXPECT_NE(file.find("] line 0\n["), std::string::npos);
  EXPECT_NE(file.find("] bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n["), std::string::npos);
  EXPECT_NE(file.find("] last without line feed\r\n"), std::string::npos);
  clear_core_log();
}

// An aborted reader must let go of its pipe end: the core then gets an error on its next write
// instead of blocking forever on a full pipe.
TEST(pump_core_output, an_aborted_reader_closes_its_pipe_end) {
  clear_core_log();
  ServiceLoop loop;
  auto pipe = test::make_overlapped_pipe();
  ASSERT_TRUE(pipe.read_end && pipe.write_end);
  auto task = spawn_task(loop.ctx.get_executor(),
                         pump_core_output(log::Level::Error, std::move(pipe.read_end)));
  ASSERT_TRUE(test::write_all(pipe.write_end.get(), "before\n"));
  // This waits until the pump has logged a line, so the abort hits a reader that is already
  // running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (core_log_lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(core_log_lines(), std::vector<std::string>{"before"});

  task.abort();
  EXPECT_TRUE(loop.run(task.join()).aborted());
  DWORD n = 0;
  EXPECT_FALSE(::WriteFile(pipe.write_end.get(), "after\n", 6, &n, nullptr));
  const DWORD error = ::GetLastError();
  // Either code means the read end is gone.
  EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
  clear_core_log();
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
