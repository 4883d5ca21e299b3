/*
 * Tests for the helpers that start and watch child processes. build_command_line is checked by
 * splitting its output back with CommandLineToArgvW. ChildStdio::from_handles is checked for which
 * handles it keeps, duplicates and lists for inheritance, and start_program for passing no
 * inheritable handle outside that list. environment_block_with, waiting on and dropping an
 * AsyncChild, and the naming and access control of create_output_pipe are checked through a helper
 * program and direct Win32 calls.
 */
#include "core/platform/child_process.hpp"

#include <aclapi.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "core/platform/async_child.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "support/processes.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

using test_support::HelperProgram;

// What the C runtime (and CommandLineToArgvW) makes of a command line.
std::vector<std::wstring> split_command_line(const std::wstring& line) {
  // CommandLineToArgvW allocates argv as one block, which is freed with LocalFree once the strings
  // are copied; the first element is the program.
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> parts(argv, argv + count);
  ::LocalFree(argv);
  return parts;
}

TEST(build_command_line, splits_back_into_the_same_program_and_arguments) {
  // Each entry exercises a quoting rule: spaces and tabs, empty strings, embedded quotes, and
  // backslashes, which matter only before a quote or at the end of an argument.
  const std::vector<std::wstring> arguments = {
      L"plain",      L"with space",        L"",
      L"quote\"in",  L"trailing\\",        L"C:\\dir with space\\",
      L"tab\there",  L"\\\\server\\share", L"back\\\\\"slash",
      L"\"",         L"/PID",              L"-ext-ctl-pipe",
  };
  // One program path contains a space, so the program name itself must be quoted and still come
  // back intact.
  for (const std::wstring program : {L"C:\\Windows\\system32\\taskkill.exe",
                                     L"C:\\Program Files\\x\\y.exe"}) {
    const auto line = build_command_line(program, arguments);
    std::vector<std::wstring> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split_command_line(line), expected) << narrow(line);
  }
  const std::wstring simple[] = {L"/PID", L"42", L"/T", L"/F"};
  // Arguments with nothing to escape are joined with single spaces and no quotes.
  EXPECT_EQ(build_command_line(L"C:\\w\\taskkill.exe", simple), L"C:\\w\\taskkill.exe /PID 42 /T /F");
}

// Returns false both for a handle without HANDLE_FLAG_INHERIT and for one that
// GetHandleInformation rejects, such as a closed handle.
bool inheritable(HANDLE h) {
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(child_stdio, lists_each_usable_handle_once_and_inheritable) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  unique_handle shared(::CreateEventW(&inherit, FALSE, FALSE, nullptr));
  unique_handle private_(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Closed at once, so stale holds a value that no longer names a handle this test owns.
  HANDLE stale = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::CloseHandle(stale);

  {
    // stdout and stderr the same handle, as in a console: listed once.
    auto stdio = ChildStdio::from_handles(private_.get(), shared.get(), shared.get());
    ASSERT_TRUE(stdio.has_value());
    EXPECT_EQ(stdio->output(), shared.get());
    EXPECT_EQ(stdio->error(), shared.get());
    // A non-inheritable input is duplicated as inheritable rather than changed in place, so the
    // caller's handle keeps its own flag.
    EXPECT_NE(stdio->input(), private_.get());  // an inheritable duplicate instead
    EXPECT_TRUE(inheritable(stdio->input()));
    EXPECT_FALSE(inheritable(private_.get()));  // the original is left as it was
    // The shared output and error handle appears once, after the input's duplicate.
    EXPECT_EQ(stdio->inherit_list(), (std::vector<HANDLE>{stdio->input(), shared.get()}));
  }
  {
    // Null, INVALID_HANDLE_VALUE and a closed handle are all mapped to nullptr, leaving nothing to
    // inherit.
    auto stdio = ChildStdio::from_handles(nullptr, INVALID_HANDLE_VALUE, stale);
    ASSERT_TRUE(stdio.has_value());
    EXPECT_EQ(stdio->input(), nullptr);
    EXPECT_EQ(stdio->output(), nullptr);
    EXPECT_EQ(stdio->error(), nullptr);
    EXPECT_TRUE(stdio->inherit_list().empty());
  }
}

TEST(run_program, gives_the_exit_code_of_a_program_started_by_full_path) {
  HelperProgram helper;
  const std::wstring arguments[] = {L"exit", L"3221225477"};  // 0xC0000005
  const auto code = run_program(helper.path().wstring(), arguments);
  ASSERT_TRUE(code.has_value()) << fmt::format("{:#}", code.error());
  // The full unsigned 32-bit exit code comes back unchanged.
  EXPECT_EQ(*code, 0xC0000005u);

  // The suffix makes a path that does not exist; the OS error from starting it is kept as
  // ERROR_FILE_NOT_FOUND.
  const auto missing = run_program(helper.path().wstring() + L".missing", arguments);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
}

TEST(start_program, hands_on_no_inheritable_handle_outside_the_list) {
  HelperProgram helper;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  unique_handle reader(read_end);
  unique_handle writer(write_end);
  // Another inheritable handle as the child's standard output, so that an inherit list is used.
  unique_handle output(::CreateEventW(&inherit, FALSE, FALSE, nullptr));

  // The inheritable event as stdout makes the inherit list non-empty; the pipe's inheritable write
  // end is not in that list.
  auto stdio = ChildStdio::from_handles(nullptr, output.get(), nullptr);
  ASSERT_TRUE(stdio.has_value());
  const std::wstring arguments[] = {L"sleep"};
  auto child = start_program(helper.path().wstring(), arguments, *stdio);
  ASSERT_TRUE(child.has_value()) << fmt::format("{:#}", child.error());

  // With our write end closed, the pipe is broken unless the child holds a copy.
  writer.reset();
  DWORD available = 0;
  // PeekNamedPipe fails with ERROR_BROKEN_PIPE only when no write end remains open anywhere.
  // GetLastError is read at once, before the calls that follow can overwrite it.
  const BOOL peeked = ::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  ::TerminateProcess(child->get(), 1);
  ::WaitForSingleObject(child->get(), 5'000);
  EXPECT_FALSE(peeked);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
}

// Splits a block of NUL-terminated entries, stopping at the empty entry that ends it; for example,
// L"A=1\0B=2\0\0" gives A=1 and B=2.
std::vector<std::wstring> block_entries(const std::wstring& block) {
  std::vector<std::wstring> entries;
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    entries.emplace_back(block.c_str() + at);
    at += entries.back().size() + 1;
  }
  return entries;
}

TEST(environment_block_with, sets_variables_over_the_inherited_ones_in_sorted_order) {
  // These are set in this process so the inherited environment contains them, and removed again
  // right after the block is built.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVI_TEST_REPLACED", L"old"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVI_TEST_KEPT", L"kept"));
  // The lowercase name differs only in case from an inherited one, so it must replace that one. A
  // value may itself contain '='.
  const EnvironmentVariable overrides[] = {{L"orvi_test_replaced", L"new"},
                                           {L"ORVI_TEST_ADDED", L"a=b"}};
  const auto block = environment_block_with(overrides);
  ::SetEnvironmentVariableW(L"ORVI_TEST_REPLACED", nullptr);
  ::SetEnvironmentVariableW(L"ORVI_TEST_KEPT", nullptr);
  ASSERT_TRUE(block.has_value());
  ASSERT_GE(block->size(), 2u);
  // The block ends with two NULs: the last entry's terminator and the empty entry.
  EXPECT_EQ(block->substr(block->size() - 2), std::wstring(2, L'\0'));

  const auto entries = block_entries(*block);
  // Counts entries that start with prefix, ignoring case, by comparing only the first
  // prefix.size() characters.
  auto count = [&](std::wstring_view prefix) {
    return std::count_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
      return ::CompareStringOrdinal(e.c_str(), static_cast<int>(std::min(e.size(), prefix.size())),
                                    prefix.data(), static_cast<int>(prefix.size()),
                                    TRUE) == CSTR_EQUAL;
    });
  };
  EXPECT_EQ(count(L"ORVI_TEST_REPLACED="), 1);
  // The replacing entry keeps the spelling of the override, not that of the inherited name.
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"orvi_test_replaced=new"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"ORVI_TEST_ADDED=a=b"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"ORVI_TEST_KEPT=kept"), entries.end());
  EXPECT_GT(entries.size(), 3u);  // the rest of the environment is inherited
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // The name runs to the first '=' after position 0, so a name that starts with '=' keeps it.
    // Names are compared ordinally, ignoring case.
    const auto name = [](const std::wstring& e) { return e.substr(0, e.find(L'=', 1)); };
    return ::CompareStringOrdinal(name(a).c_str(), -1, name(b).c_str(), -1, TRUE) ==
           CSTR_LESS_THAN;
  }));
}

// The core is not ended by dropping the service's handle to it; termination is explicit.
TEST(async_child, gives_the_exit_code_and_leaves_the_process_running_when_dropped) {
  HelperProgram helper;
  boost::asio::io_context ctx;
  // Each child gets no standard handles. The pid is read before the process handle is moved into
  // the AsyncChild.
  const auto start = [&](const std::vector<std::wstring>& arguments) {
    auto stdio = ChildStdio::from_handles(nullptr, nullptr, nullptr);
    auto process = start_program(helper.path().wstring(), arguments, *stdio);
    EXPECT_TRUE(process.has_value());
    const DWORD pid = ::GetProcessId(process->get());
    return AsyncChild(ctx.get_executor(), std::move(*process), pid);
  };

  AsyncChild exiting = start({L"exit", L"3221225477"});
  ASSERT_TRUE(exiting.id().has_value());
  std::optional<result<std::uint32_t>> waited;
  // wait runs as a detached coroutine; ctx.run returns once it finishes, which happens after the
  // child exits.
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { waited.emplace(co_await exiting.wait()); },
      boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(waited.has_value());
  const auto& exit_code = *waited;
  ASSERT_TRUE(exit_code.has_value()) << fmt::format("{:#}", exit_code.error());
  EXPECT_EQ(*exit_code, 0xC0000005u);
  // After a completed wait, the child no longer reports an id.
  EXPECT_FALSE(exiting.id().has_value());

  std::uint32_t pid = 0;
  {
    // Only the pid leaves this scope; the AsyncChild and its handle are destroyed at the closing
    // brace.
    AsyncChild sleeping = start({L"sleep"});
    pid = *sleeping.id();
  }
  // Opening by pid succeeds and a 200 ms wait times out, so the process is still running; it is
  // then ended explicitly.
  unique_handle still_there(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  ASSERT_TRUE(still_there);
  EXPECT_EQ(::WaitForSingleObject(still_there.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(still_there.get(), 1);
}

// The SID of this process's account.
std::string own_sid() {
  unique_handle token;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  // 256 bytes aligned for TOKEN_USER hold the structure and the SID it points into. If the SID
  // cannot be turned into text, "?" is returned, which no expected SDDL matches.
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size));
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).value_or("?");
}

// Another local process that could open a child's output pipe first would take its only
// instance: the name cannot be guessed and the descriptor admits SYSTEM and this account only.
TEST(create_output_pipe, is_private_under_a_random_name) {
  auto first = create_output_pipe();
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  auto second = create_output_pipe();
  ASSERT_TRUE(second) << fmt::format("{:#}", second.error());

  const std::wstring prefix = widen(OUTPUT_PIPE_NAME_PREFIX);
  for (const auto* pipe : {&*first, &*second}) {
    ASSERT_TRUE(pipe->name.starts_with(prefix)) << narrow(pipe->name);
    // The part after the prefix must be exactly 32 lowercase hex digits.
    const std::wstring random = pipe->name.substr(prefix.size());
    EXPECT_EQ(random.size(), 32u) << narrow(pipe->name);
    EXPECT_EQ(random.find_first_not_of(L"0123456789abcdef"), std::wstring::npos)
        << narrow(pipe->name);
  }
  // Nothing of the process id, a counter or the tick count in it: two names made one after the
  // other share no leading part (random ones do so by chance once in 16^8).
  const auto leading = [&](const std::wstring& name) { return name.substr(prefix.size(), 8); };
  // Compares the first 8 and the last 8 digits of the two names; both must differ.
  EXPECT_NE(leading(first->name), leading(second->name))
      << narrow(first->name) << " " << narrow(second->name);
  EXPECT_NE(first->name.substr(prefix.size() + 24), second->name.substr(prefix.size() + 24))
      << narrow(first->name) << " " << narrow(second->name);

  unique_local_ptr<void> descriptor;
  PACL dacl = nullptr;
  // GetSecurityInfo allocates the descriptor, which descriptor owns and frees; dacl points into
  // it.
  ASSERT_EQ(::GetSecurityInfo(first->read_end.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, descriptor.put()),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto text = sddl_from_security_descriptor(descriptor.get(), DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(text) << fmt::format("{:#}", text.error());
  // Generic rights may read back mapped to the pipe's specific ones.
  const std::string sid = own_sid();
  // The DACL is protected (P) and holds only two entries, for SYSTEM and this account.
  EXPECT_TRUE(*text == fmt::format("D:P(A;;GA;;;SY)(A;;GA;;;{})", sid) ||
              *text == fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;{})", sid))
      << *text;

  // The single instance is taken by the child's end: nobody else gets to connect.
  unique_hfile intruder(::CreateFileW(first->name.c_str(), GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(intruder);
  // Creating a second instance under the same name is also refused, so no other server can answer
  // on that name.
  unique_hfile another_instance(::CreateNamedPipeW(
      first->name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0, 0, 0,
      nullptr));
  EXPECT_FALSE(another_instance);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
