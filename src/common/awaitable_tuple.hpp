// The completion token of an awaited Asio operation whose error code is an ordinary value, not
// an exception: `auto [ec, n] = co_await socket.async_read_some(buffer, tuple);`. One definition,
// brought in with `using common::tuple;`, so that files built together never define it twice.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamrinet::common {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tamrinet::common
