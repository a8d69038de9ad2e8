// Detached tasks: started, then left to run on their own.
//
// `detach(executor, task)` starts `task` on `executor` and returns at once, also from
// synchronous code such as a destructor. Nobody waits for the task or looks at its result,
// and nothing cancels it: it outlives whoever started it, so it must own what it uses
// (take shared references and values as coroutine parameters, never references to the
// starter's state). An exception that escapes the task ends only that task; it is logged
// as an error of the "corvane::async" target.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::async {

void detach(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace corvane::async
