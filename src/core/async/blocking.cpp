#include "core/async/blocking.hpp"

#include <system_error>
#include <thread>

namespace tolm_quarn_service_ipc::core::async {

struct BlockingPool::Shared {
  std::size_t max_threads = 0;
  std::chrono::milliseconds keep_alive{};
  ThreadStart start_thread;

  std::mutex mutex;  // guards everything below
  std::condition_variable work_ready;
  std::condition_variable all_ended;
  std::deque<std::unique_ptr<Job>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStart start_thread)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->keep_alive = keep_alive;
  shared_->start_thread = std::move(start_thread);
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work_ready.notify_all();
  shared_->all_ended.wait(lock, [&] { return shared_->threads == 0; });
}

std::optional<BlockingPool::Refused> BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(job));
  // Idle threads beyond the queued jobs will take them; otherwise grow.
  if (shared_->idle >= shared_->queue.size()) {
    shared_->work_ready.notify_one();
    return std::nullopt;
  }
  if (shared_->threads >= shared_->max_threads) return std::nullopt;
  ++shared_->threads;
  try {
    // Detached: a thread that idles out ends by itself, and the shared state outlives it.
    shared_->start_thread([shared = shared_] { worker(shared); }).detach();
  } catch (const std::system_error& e) {
    --shared_->threads;
    if (shared_->threads == 0) {
      Refused refused{std::move(shared_->queue.back()), e.code()};
      shared_->queue.pop_back();
      return refused;
    }
    // Threads exist; they will get to the job.
  }
  return std::nullopt;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

void BlockingPool::worker(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (!shared->queue.empty()) {
      std::unique_ptr<Job> job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (shared->stopping) break;
    ++shared->idle;
    const bool woken = shared->work_ready.wait_for(lock, shared->keep_alive, [&] {
      return !shared->queue.empty() || shared->stopping;
    });
    --shared->idle;
    if (!woken) break;  // idle for keep_alive: give the thread back
  }
  --shared->threads;
  shared->all_ended.notify_all();
}

BlockingPool& blocking_pool() {
  // Never destroyed: threads may still be parked in it while the process exits.
  static BlockingPool* pool = new BlockingPool(512);
  return *pool;
}

}  // namespace tolm_quarn_service_ipc::core::async
