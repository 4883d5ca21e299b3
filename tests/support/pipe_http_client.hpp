// A raw HTTP client over a named pipe, for tests of the pipe server: bytes go out exactly as
// given; replies come back parsed (status, headers, body) with their raw bytes. Blocking, with a
// time-out on every read. Windows only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::test_support {

// A pipe name of its own for each server of a test process.
inline std::wstring unique_pipe_name(std::string_view label) {
  static std::atomic<int> counter{0};
  return core::platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-{}-{}-{}", label,
                                           ::GetCurrentProcessId(), counter.fetch_add(1)));
}

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the reply's bytes as they came

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class PipeHttpClient {
 public:
  enum class ReadEnd { Data, Closed, TimedOut };

  // Connects, waiting up to `wait` for a free instance; empty on failure.
  static std::optional<PipeHttpClient> connect(const std::wstring& name,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10),
                                               DWORD access = GENERIC_READ | GENERIC_WRITE) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      HANDLE h = ::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
      if (h != INVALID_HANDLE_VALUE) return PipeHttpClient(h);
      const DWORD err = ::GetLastError();
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      if (err == ERROR_PIPE_BUSY) {
        ::WaitNamedPipeW(name.c_str(), 50);
      } else {
        ::Sleep(10);
      }
    }
  }

  HANDLE handle() const { return pipe_.get(); }
  void close() { pipe_.reset(); }

  // Writes every byte; false when the server's end is gone. May run on another thread than the
  // reads (each has an event of its own), so that a client can send while it reads.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = write_event_.get();
      DWORD n = 0;
      if (!::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, &ov)) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (!::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) return false;
      }
      bytes.remove_prefix(n);
    }
    return true;
  }

  // Reads what arrives within `wait` into the client's buffer.
  ReadEnd read_some(std::chrono::milliseconds wait) {
    char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    DWORD n = 0;
    if (!::ReadFile(pipe_.get(), buf, sizeof(buf), &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return err == ERROR_MORE_DATA ? ReadEnd::Data : closed();
      if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_.get(), &ov);
        const BOOL done = ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
        if (done && n > 0) {
          pending_.append(buf, n);
          return ReadEnd::Data;
        }
        return ReadEnd::TimedOut;
      }
      if (!::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) return closed();
    }
    if (n == 0) return closed();
    pending_.append(buf, n);
    return ReadEnd::Data;
  }

  // True once a read has seen the server close the pipe.
  bool is_closed() const { return closed_; }

  // The next whole reply; empty when the pipe closed or nothing whole came within `wait`.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto reply = take_reply()) return reply;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (read_some(left) != ReadEnd::Data) return std::nullopt;
    }
  }

  // True when the server closes the pipe within `wait` with no further byte.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      switch (read_some(left)) {
        case ReadEnd::Closed: return pending_.empty();
        case ReadEnd::TimedOut: return false;
        case ReadEnd::Data: break;
      }
    }
  }

  // Bytes received and not yet taken by a reply.
  const std::string& pending() const { return pending_; }

 private:
  explicit PipeHttpClient(HANDLE h)
      : pipe_(h),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ReadEnd closed() {
    closed_ = true;
    return ReadEnd::Closed;
  }

  std::optional<HttpReply> take_reply() {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    HttpReply r;
    std::string_view head(pending_.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    const std::size_t sp1 = status_line.find(' ');
    const std::size_t sp2 = status_line.find(' ', sp1 + 1);
    r.status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
    r.reason = std::string(status_line.substr(sp2 + 1));
    std::size_t length = 0;
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : line_end - start);
      const std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(name, std::string(value));
    }
    if (auto cl = r.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    const std::size_t total = head_end + 4 + length;
    if (pending_.size() < total) return std::nullopt;
    r.body = pending_.substr(head_end + 4, length);
    r.raw = pending_.substr(0, total);
    pending_.erase(0, total);
    return r;
  }

  core::platform::unique_hfile pipe_;
  core::platform::unique_handle event_;        // reads
  core::platform::unique_handle write_event_;  // sends
  std::string pending_;
  bool closed_ = false;
};

// "GET /path HTTP/1.1\r\n\r\n" and the like: a request with an optional body.
inline std::string http_request(std::string_view method, std::string_view target,
                                std::string_view body = {}, std::string_view extra_headers = {}) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}", method, target,
                              extra_headers);
  if (!body.empty()) r += fmt::format("Content-Length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace tolm_quarn_service_ipc::test_support
