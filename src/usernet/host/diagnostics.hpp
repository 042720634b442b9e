// The diagnostic lines of the virtual network on standard error. They have formats of their own,
// apart from the system's log: the switch and its services write
//   time="2026-12-15T13:07:38+01:00" level=error msg="..."
// and the IPv4 stack writes its martian-packet line as
//   W1215 13:07:38.123456   12345 network_ipv4.cpp:64] Martian packet dropped ...
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "usernet/stack/network_host.hpp"

namespace tamrinet::usernet::host {

// Where finished lines go (standard error by default; tests capture them).
using lineSink = std::function<void(std::string_view line)>;

lineSink standardErrorSink();

std::string formatDiagnosticLine(std::chrono::system_clock::time_point when,
                                 stack::diagnosticLevel level, std::string_view message);

// where: the file and line of the stack that dropped the packet.
std::string formatMartianLine(std::chrono::system_clock::time_point when, int processId,
                              bool loopbackSource, stack::networkHost::sourcePosition where);

}  // namespace tamrinet::usernet::host
