// Runs a blocking function on a thread pool and resumes the awaiting
// coroutine on its own executor with the result. For file-system work that
// must not hold up the I/O threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tallowmere {

// `function` must return a value (not void) and must not throw; it runs while
// the awaiting coroutine is suspended, so it may capture that frame by reference.
template <typename Executor, typename Function>
auto run_blocking(const Executor& pool, Function function)
    -> boost::asio::awaitable<std::invoke_result_t<Function&>> {
  using Value = std::invoke_result_t<Function&>;
  // A plain completion handler: no coroutine frame beyond the caller's.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Value)>(
      [pool](auto handler, Function work) {
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          Value value = work();
          auto home = boost::asio::get_associated_executor(handler);
          boost::asio::post(home,
                            [handler = std::move(handler), value = std::move(value)]() mutable {
                              std::move(handler)(std::move(value));
                            });
        });
      },
      boost::asio::use_awaitable, std::move(function));
}

}  // namespace tallowmere
