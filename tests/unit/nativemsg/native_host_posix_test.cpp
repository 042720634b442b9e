// The host loop over files that stand in for standard input and output, with a device that only
// waits until it is closed: the bound of a request's length prefix, and how a length beyond it
// ends the host (its error returned, the device closed, nothing answered).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nativemsg/native_host.hpp"

namespace tamrinet::nativemsg {
namespace {

namespace asio = boost::asio;

// An unlinked temporary file, closed with the object.
class tempFile {
 public:
  tempFile() {
    char path[] = "/tmp/tamrinet-native-host-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) ::unlink(path);
  }
  ~tempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  int fd() const { return fd_; }
  bool write(const std::string& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
           ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  std::string contents() const {
    std::string out;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
};

std::string lengthPrefix(std::uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

std::string message(const std::string& json) {
  return lengthPrefix(static_cast<std::uint32_t>(json.size())) + json;
}

// The JSON texts of length-prefixed messages; a text cut short ends the list with a marker.
std::vector<std::string> messagesIn(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 4) {
      out.push_back("<cut prefix>");
      break;
    }
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    if (bytes.size() - at - 4 < n) {
      out.push_back("<cut body>");
      break;
    }
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// Yields nothing; every read waits until the device is closed, then fails.
class idleDevice final : public device::packetDevice {
 public:
  idleDevice(const asio::any_io_executor& executor, std::shared_ptr<std::atomic<int>> closes)
      : closed_(executor, asio::steady_timer::time_point::max()), closes_(std::move(closes)) {}

  asio::awaitable<common::result<std::size_t>> ReadFrame(std::span<std::uint8_t>) override {
    while (closes_->load() == 0) {
      co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return common::fail("device closed");
  }
  asio::awaitable<common::result<void>> WriteFrame(std::span<const std::uint8_t>) override {
    co_return common::result<void>{};
  }
  common::result<void> Close() override {
    closes_->fetch_add(1);
    closed_.cancel();
    return {};
  }

 private:
  asio::steady_timer closed_;
  std::shared_ptr<std::atomic<int>> closes_;
};

TEST(NativeHost, RequestLengthIsBoundedAndALengthBeyondEndsTheHost) {
  const std::string open = message(R"({"type":"open"})");
  const std::string close = message(R"({"type":"close"})");
  // A request of exactly the bound: white space after the object is still one JSON value.
  std::string largest = R"({"type":"close"})";
  largest.resize(1048576, ' ');
  struct lengthCase {
    const char* name;
    std::string input;  // after an "open"
    std::optional<std::string> error;
    std::vector<std::string> answers;  // after "ready"
  };
  const lengthCase cases[] = {
      {"a length of exactly the bound", message(largest), std::nullopt, {R"({"type":"closed"})"}},
      // What follows a refused prefix is never read as a request.
      {"a length of 0", lengthPrefix(0) + close, "invalid native message length 0", {}},
      {"one byte over the bound", lengthPrefix(1048577) + close,
       "invalid native message length 1048577", {}},
      {"the largest prefix", lengthPrefix(0xFFFFFFFF) + close,
       "invalid native message length 4294967295", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempFile input, output;
    ASSERT_GE(input.fd(), 0);
    ASSERT_GE(output.fd(), 0);
    ASSERT_TRUE(input.write(open + c.input));
    auto closes = std::make_shared<std::atomic<int>>(0);
    int opened = 0;
    hostOptions options;
    options.inputFd = input.fd();
    options.outputFd = output.fd();
    options.openDevice = [&](const device::deviceContext& context)
        -> common::result<std::unique_ptr<device::packetDevice>> {
      ++opened;
      return std::make_unique<idleDevice>(context.executor, closes);
    };

    auto outcome = runNativeHost(std::move(options));

    if (c.error) {
      ASSERT_FALSE(outcome) << "the host did not end with an error";
      EXPECT_EQ(outcome.error().message(), *c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message();
    }
    std::vector<std::string> answers{R"({"type":"ready"})"};
    answers.insert(answers.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(messagesIn(output.contents()), answers);
    EXPECT_EQ(opened, 1);
    EXPECT_GE(closes->load(), 1) << "the device was left open";
  }
}

}  // namespace
}  // namespace tamrinet::nativemsg
