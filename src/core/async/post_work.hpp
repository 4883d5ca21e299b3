// Posting a completion to a loop from another thread, with the loop's count of outstanding work.
#pragma once

#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace tolm_quarn_service_ipc::core::async::detail {

// Posts `fn` to the loop of `tracked`, an executor that counts as the loop's outstanding work, and
// hands that count over to the posted function, which ends it on the loop. Released by the posting
// thread after the post, it could be the loop's last work after the loop was stopped: a loop being
// destroyed waits for its work to end, and nothing would wake it to see that it had.
template <class Executor, class Fn>
void post_carrying_work(Executor tracked, Fn fn) {
  namespace asio = boost::asio;
  auto target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
  asio::post(target, [fn = std::move(fn), work = std::move(tracked)]() mutable {
    std::move(fn)();
  });
}

}  // namespace tolm_quarn_service_ipc::core::async::detail
