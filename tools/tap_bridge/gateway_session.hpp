// The session the bridge asks the gateway's administration API for before it opens the tunnel,
// as a trusted local application does for a browser page: POST /v1/sessions with the admin bearer
// token, the origin the session is bound to in the body, and the WebSocket subprotocol to offer
// ("tamrinet.<token>") taken from the answer.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::tools {

// The admin token from a file, without surrounding white space; an empty token is an error.
common::result<std::string> readAdminToken(const std::string& path);

// The JSON body of the session request.
std::string sessionRequestBody(std::string_view origin);

// The subprotocol from the gateway's answer to the session request (201 with a JSON object
// whose "protocol" is a string), or an error that tells what came instead.
common::result<std::string> subprotocolFromAnswer(unsigned status, std::string_view body);

}  // namespace tamrinet::tools
