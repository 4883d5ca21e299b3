// Posting to a loop from a thread that may not be one of the loop's own.
//
// Once a posted function is queued, the loop may run it, end and be destroyed while the posting
// thread is still inside the post: Asio's POSIX scheduler signals its condition variable after
// unlocking, a post through a strand unlocks a mutex of the loop's strand service, and the
// posting thread's copy of a strand, when it is the last, unlinks the strand from that service.
// Each loop therefore counts the posts that are under way into it (a service of the loop, found
// through the executor), and the loop's destruction waits for them to leave before any of its
// services goes. The count lives apart from the loop, so the posting thread touches nothing of
// the loop once it has left.
//
// The loop must outlive the operation whose completion is posted: a loop is not destroyed while a
// coroutine on it awaits a completion from another thread (the count of outstanding work that
// such a completion carries keeps a Windows loop's destructor waiting for it anyway).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace tolm_quarn_service_ipc::core::async::detail {

// The posts under way into one loop, shared between the loop's service and each post.
struct PostsUnderWay {
  std::atomic<std::size_t> count{0};
  std::atomic<bool> closing{false};
  std::mutex mutex;  // only for the wait of a loop that is going away
  std::condition_variable left;

  void leave() {
    // Sequentially consistent with the closing side: either it sees this post gone, or this
    // post sees it waiting and wakes it.
    if (count.fetch_sub(1) == 1 && closing.load()) {
      std::lock_guard lock(mutex);
      left.notify_all();
    }
  }

  void wait_for_none() {
    closing.store(true);
    std::unique_lock lock(mutex);
    left.wait(lock, [this] { return count.load() == 0; });
  }
};

class LoopPosts final : public boost::asio::execution_context::service {
 public:
  using key_type = LoopPosts;
  static inline boost::asio::execution_context::id id;

  explicit LoopPosts(boost::asio::execution_context& loop)
      : boost::asio::execution_context::service(loop),
        under_way_(std::make_shared<PostsUnderWay>()) {}

  // Counts a post into the loop; the loop is alive here (see above).
  std::shared_ptr<PostsUnderWay> enter() {
    under_way_->count.fetch_add(1);
    return under_way_;
  }

 private:
  // The first step of the loop's destruction, before any of its services is destroyed.
  void shutdown() override { under_way_->wait_for_none(); }

  std::shared_ptr<PostsUnderWay> under_way_;
};

// Leaves the count when the post, and every copy of the target executor, is done.
class CountedPost {
 public:
  explicit CountedPost(std::shared_ptr<PostsUnderWay> p) : posts_(std::move(p)) {}
  CountedPost(const CountedPost&) = delete;
  CountedPost& operator=(const CountedPost&) = delete;
  ~CountedPost() { posts_->leave(); }

 private:
  std::shared_ptr<PostsUnderWay> posts_;
};

template <class Executor>
CountedPost enter_post(const Executor& target) {
  namespace asio = boost::asio;
  asio::execution_context& loop = asio::query(target, asio::execution::context);
  return CountedPost(asio::use_service<LoopPosts>(loop).enter());
}

// Posts `fn` to `target` from any thread. The caller keeps `target`: the posting thread holds no
// copy of it that could outlive the count.
template <class Executor, class Fn>
void post_from_any_thread(const Executor& target, Fn fn) {
  const CountedPost under_way = enter_post(target);
  boost::asio::post(target, std::move(fn));
}

// Posts `fn` to the loop of `tracked`, an executor that counts as the loop's outstanding work, and
// hands that count over to the posted function, which ends it on the loop. Released by the posting
// thread after the post, it could be the loop's last work after the loop was stopped: a loop being
// destroyed waits for its work to end, and nothing would wake it to see that it had.
template <class Executor, class Fn>
void post_carrying_work(Executor tracked, Fn fn) {
  namespace asio = boost::asio;
  const CountedPost under_way = enter_post(tracked);
  // Declared after `under_way`, so gone before it leaves; `tracked` is emptied into the function.
  auto target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
  asio::post(std::move(target), [fn = std::move(fn), work = std::move(tracked)]() mutable {
    std::move(fn)();
  });
}

}  // namespace tolm_quarn_service_ipc::core::async::detail
