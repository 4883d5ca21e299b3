// Both sides of the pipe benchmarks: a client that reads replies 1 MiB at a time, and a bare pipe
// server thread that writes prepared replies and does nothing else (the floor of a reply's
// transfer). Their figures are printed with alternating_sides.hpp.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvi_bench {

// One connection of a client, synchronous. Reads 1 MiB at a time: a small read size would measure
// the client's own calls instead of the server.
class BulkPipeClient {
 public:
  static std::optional<BulkPipeClient> connect(const std::wstring& name) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr);
      if (h != INVALID_HANDLE_VALUE) return BulkPipeClient(h);
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_BUSY) {
        ::WaitNamedPipeW(name.c_str(), 1000);
      } else if (err == ERROR_FILE_NOT_FOUND) {
        ::Sleep(1);  // between two instances of a bare server
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  BulkPipeClient(BulkPipeClient&& o) noexcept : pipe_(std::exchange(o.pipe_, INVALID_HANDLE_VALUE)) {
    buffer_.swap(o.buffer_);
  }
  BulkPipeClient& operator=(BulkPipeClient&&) = delete;
  ~BulkPipeClient() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
  }

  // Sends `request` and reads one whole reply; its length in bytes, 0 on a failure. With
  // `status_200` a reply with another status counts as a failure.
  std::size_t round_trip(std::string_view request, bool status_200 = true) {
    DWORD n = 0;
    if (!::WriteFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) ||
        n != request.size()) {
      return 0;
    }
    std::size_t held = 0, head_end = 0, total = 0;
    for (;;) {
      if (held == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const DWORD room = static_cast<DWORD>(std::min<std::size_t>(buffer_.size() - held, 1 << 20));
      if (!::ReadFile(pipe_, buffer_.data() + held, room, &n, nullptr) || n == 0) return 0;
      if (held == 0) first_byte_ = std::chrono::steady_clock::now();
      held += n;
      if (head_end == 0) {
        const std::string_view text(buffer_.data(), held);
        const std::size_t blank = text.find("\r\n\r\n");
        if (blank == std::string_view::npos) continue;
        head_end = blank + 4;
        if (status_200 && text.substr(9, 3) != "200") return 0;
        const std::size_t at = text.find("Content-Length: ");
        if (at == std::string_view::npos || at > head_end) return 0;
        total = head_end + std::strtoull(buffer_.data() + at + 16, nullptr, 10);
        if (buffer_.size() < total) buffer_.resize(total);
      }
      if (held >= total) return held;
    }
  }

  // When the first byte of the last reply arrived.
  std::chrono::steady_clock::time_point first_byte() const { return first_byte_; }

  // The bytes of the last reply.
  std::string_view last(std::size_t size) const { return {buffer_.data(), size}; }

 private:
  explicit BulkPipeClient(HANDLE h) : pipe_(h), buffer_(1 << 20) {}
  HANDLE pipe_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point first_byte_;
};

// A pipe server thread that answers each request with the next of `replies` (in turn), written in
// one WriteFile, keeping the connection for further requests. The next instance exists before a
// client is served, as in the service. Requests are taken as whole when their head has ended and
// `request_body` more bytes arrived (the benchmarks send one fixed request).
class BarePipeServer {
 public:
  BarePipeServer(std::wstring name, std::vector<std::string> replies, std::size_t request_size)
      : name_(std::move(name)), replies_(std::move(replies)), request_size_(request_size) {
    next_ = create();
    thread_ = std::thread([this] { serve(); });
  }
  ~BarePipeServer() {
    stop_ = true;
    // A client that connects and leaves wakes the thread from its wait for a connection.
    HANDLE h = ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    thread_.join();
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
  }
  const std::wstring& name() const { return name_; }

 private:
  HANDLE create() {
    return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  }
  void serve() {
    std::vector<char> in(64 * 1024);
    std::size_t turn = 0;
    while (!stop_) {
      HANDLE pipe = next_;
      if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        ::CloseHandle(pipe);
        next_ = create();
        continue;
      }
      next_ = create();
      for (;;) {
        std::size_t got = 0;
        DWORD n = 0;
        bool ok = true;
        while (got < request_size_ && (ok = ::ReadFile(pipe, in.data(), static_cast<DWORD>(in.size()), &n,
                                                      nullptr) && n > 0)) {
          got += n;
        }
        if (!ok || stop_) break;
        const std::string& reply = replies_[turn++ % replies_.size()];
        if (!::WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr)) break;
      }
      ::CloseHandle(pipe);
    }
  }

  std::wstring name_;
  std::vector<std::string> replies_;
  std::size_t request_size_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvi_bench
