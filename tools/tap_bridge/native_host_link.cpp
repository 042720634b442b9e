#include "native_host_link.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "common/base64.hpp"

namespace tamrinet::tools {

namespace asio = boost::asio;
using asio::use_awaitable;

common::result<std::unique_ptr<nativeHostLink>> nativeHostLink::start(
    const asio::any_io_executor& executor, const std::string& program) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) {
    return common::fail(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t child = ::fork();
  if (child < 0) return common::fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "-native-messaging", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return std::unique_ptr<nativeHostLink>(new nativeHostLink(executor, child, in[1], out[0]));
}

nativeHostLink::nativeHostLink(const asio::any_io_executor& executor, pid_t child, int toChild,
                               int fromChild)
    : child_(child), toChild_(executor, toChild), fromChild_(executor, fromChild) {}

nativeHostLink::~nativeHostLink() {
  close();
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
}

asio::awaitable<std::optional<std::string>> nativeHostLink::readMessage() {
  std::uint8_t prefix[4];
  auto [ec, n] = co_await asio::async_read(fromChild_, asio::buffer(prefix),
                                           asio::as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                         (std::uint32_t{prefix[3]} << 24);
  std::string body(length, '\0');
  auto [ec2, m] = co_await asio::async_read(fromChild_, asio::buffer(body),
                                            asio::as_tuple(use_awaitable));
  if (ec2) co_return std::nullopt;
  co_return body;
}

asio::awaitable<bool> nativeHostLink::open() {
  const std::string request = "{\"type\":\"open\"}";
  std::uint8_t prefix[4] = {static_cast<std::uint8_t>(request.size()), 0, 0, 0};
  std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(request)};
  auto [ec, n] = co_await asio::async_write(toChild_, parts, asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  auto answer = co_await readMessage();
  co_return answer && *answer == "{\"type\":\"ready\"}";
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> nativeHostLink::receive() {
  while (true) {
    auto body = co_await readMessage();
    if (!body) co_return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(*body, ec);
    if (ec || !value.is_object()) continue;
    const auto* type = value.as_object().if_contains("type");
    const auto* data = value.as_object().if_contains("data");
    if (!type || !type->is_string() || type->as_string() != "frame" || !data ||
        !data->is_string()) {
      continue;  // answers to requests (errors) are not frames for the guest
    }
    auto frame = common::decodeBase64(std::string_view(data->as_string()));
    if (frame) co_return std::move(*frame);
  }
}

asio::awaitable<bool> nativeHostLink::send(std::span<const std::uint8_t> frame) {
  std::string request = "{\"type\":\"frame\",\"data\":\"" + common::encodeBase64(frame) + "\"}";
  auto n = static_cast<std::uint32_t>(request.size());
  std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(request)};
  auto [ec, written] = co_await asio::async_write(toChild_, parts, asio::as_tuple(use_awaitable));
  co_return !ec;
}

void nativeHostLink::close() {
  if (closed_) return;
  closed_ = true;
  // End of input is the host's normal end: it closes its network and exits with status 0.
  boost::system::error_code ignored;
  toChild_.close(ignored);
}

}  // namespace tamrinet::tools
