// Moves a taken connection to the io_context of another executor, so that its socket's
// completions come to that context's threads and to no other.
//
// A plain stream's socket is released from its io_context and registered with the other one;
// the bytes already read (the taken buffer) stay with it. A TLS stream stays where it is: its
// state cannot be carried across, and a platform that cannot move a socket (Windows before 8.1)
// leaves a plain one where it is too. A connection left in place still works when driven from
// the other context, at the cost of a hand-over per completion.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "http/http_takeover.hpp"

namespace tamrinet::http {

// True when the socket now belongs to the executor's io_context; false when it stayed where it
// was.
bool moveTakenConnection(takenConnection& taken, const boost::asio::any_io_executor& executor);

}  // namespace tamrinet::http
