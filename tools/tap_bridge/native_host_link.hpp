// A frame link through the gateway program running as a native messaging host: the bridge plays
// the browser, starting the program with pipes on its standard input and output, opening the
// network and exchanging frames as base64 JSON messages with 4-byte little-endian lengths.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "frame_link.hpp"

namespace tamrinet::tools {

class nativeHostLink final : public frameLink {
 public:
  // Starts `program -native-messaging`; the network opens with the first receive/send.
  // Its pipes run on `executor`, the strand of the bridge's tasks.
  static common::result<std::unique_ptr<nativeHostLink>> start(
      const boost::asio::any_io_executor& executor, const std::string& program);
  ~nativeHostLink() override;

  // Sends "open" and waits for "ready".
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override;
  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) override;
  void close() override;

 private:
  nativeHostLink(const boost::asio::any_io_executor& executor, pid_t child, int toChild,
                 int fromChild);
  boost::asio::awaitable<std::optional<std::string>> readMessage();

  pid_t child_;
  boost::asio::posix::stream_descriptor toChild_;
  boost::asio::posix::stream_descriptor fromChild_;
  bool closed_ = false;
};

}  // namespace tamrinet::tools
