// The port of a named TCP service ("http", "https") from the system's services database. One
// file per platform: service_port_posix.cpp, service_port_windows.cpp.
#pragma once

#include <optional>
#include <string>

namespace tamrinet::http {

// nullopt when the system knows no TCP service of that name.
std::optional<unsigned short> tcpServicePort(const std::string& name);

}  // namespace tamrinet::http
