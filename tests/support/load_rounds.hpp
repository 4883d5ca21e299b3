// Rounds of many clients at once against a pipe server, for the server's load test and for
// pipe-load-client (a running service): in a round every client connects when all do, sends its
// first request and repeats it on its kept-alive connection every few seconds until every client
// has had its first answer; then each sends its other requests in turn. Every reply is checked
// against what it must be. Windows only.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/pipe_http_client.hpp"
#include "support/start_gate.hpp"

namespace tolm_quarn_service_ipc::test_support {

// A request and what its reply must be.
struct LoadExchange {
  std::string label;  // how a failure names it
  std::string request;
  int status = 200;
  std::optional<std::string> body;  // compared when set
};

struct LoadRound {
  std::wstring pipe;
  int clients = 128;
  LoadExchange first;
  std::vector<LoadExchange> in_turn;
  std::chrono::milliseconds reply_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds keep_alive_every{std::chrono::seconds(2)};
};

struct LoadRoundOutcome {
  int wrong = 0;
  std::vector<std::string> first_wrong;  // the first few failures' texts
  std::chrono::milliseconds took{0};

  std::string summary() const {
    return fmt::format("{} wrong in {} ms{}{}", wrong, took.count(), wrong ? ", first: " : "",
                       fmt::join(first_wrong, " | "));
  }
};

namespace detail {

class LoadFindings {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (texts_.size() < 10) texts_.push_back(std::move(text));
  }
  void into(LoadRoundOutcome& outcome) {
    std::lock_guard lock(mutex_);
    outcome.wrong = count_;
    outcome.first_wrong = texts_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::vector<std::string> texts_;
};

// One request and its reply on an open connection, checked.
inline bool load_exchange(PipeHttpClient& client, const LoadExchange& e,
                          std::chrono::milliseconds limit, int id, LoadFindings& findings) {
  if (!client.send(e.request)) {
    findings.add(fmt::format("client {}: cannot send {}", id, e.label));
    return false;
  }
  auto reply = client.read_reply(limit);
  if (!reply) {
    findings.add(fmt::format("client {}: no reply to {} within {} ms", id, e.label, limit.count()));
    return false;
  }
  if (reply->status != e.status || (e.body && reply->body != *e.body)) {
    findings.add(fmt::format("client {}: {} answered {} {:?}", id, e.label, reply->status,
                             reply->body.substr(0, 200)));
    return false;
  }
  return true;
}

inline void load_client(const LoadRound& round, int id, std::atomic<int>& answered,
                        test_support::StartGate& start, LoadFindings& findings) {
  start.arrive_and_wait();
  auto client = PipeHttpClient::connect(round.pipe, round.reply_limit);
  if (!client) {
    findings.add(fmt::format("client {}: cannot connect", id));
    ++answered;  // so that the others do not wait for it
    return;
  }
  const bool first = load_exchange(*client, round.first, round.reply_limit, id, findings);
  ++answered;
  if (!first) return;
  while (answered.load() < round.clients) {
    const auto until = std::chrono::steady_clock::now() + round.keep_alive_every;
    while (answered.load() < round.clients && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (answered.load() < round.clients &&
        !load_exchange(*client, round.first, round.reply_limit, id, findings)) {
      return;
    }
  }
  for (const LoadExchange& e : round.in_turn) {
    if (!load_exchange(*client, e, round.reply_limit, id, findings)) return;
  }
}

}  // namespace detail

// Runs one round; returns when every client has finished.
inline LoadRoundOutcome run_load_round(const LoadRound& round) {
  const auto began = std::chrono::steady_clock::now();
  detail::LoadFindings findings;
  std::atomic<int> answered{0};
  StartGate start(round.clients);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(round.clients));
  for (int id = 0; id < round.clients; ++id) {
    threads.emplace_back([&, id] { detail::load_client(round, id, answered, start, findings); });
  }
  for (auto& t : threads) t.join();
  LoadRoundOutcome outcome;
  findings.into(outcome);
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return outcome;
}

}  // namespace tolm_quarn_service_ipc::test_support
