// Native messaging mode: the browser starts the program for an extension and exchanges
// length-prefixed JSON messages with it on standard input and output.
#pragma once

#include "common/result.hpp"

namespace tamrinet::nativemsg {

// Runs until standard input ends (no error) or a request cannot be read (the error).
common::result<void> runNativeMessaging();

}  // namespace tamrinet::nativemsg
