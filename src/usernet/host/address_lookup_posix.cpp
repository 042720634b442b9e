// Theory of operation: one c-ares channel per network, driven from the network's own strand, so
// that a question and its answer never change threads on the way.
// c-ares tells which of its sockets it wants watched (the socket-state callback); each is watched
// with an Asio descriptor that never owns it (released, not closed, when c-ares lets it go), and
// one timer wakes c-ares at its next deadline. c-ares reads resolv.conf for the servers, search
// list, ndots, time-outs and attempts, and asks for A records only. The hosts file is read here
// instead of by c-ares (which would read it for every query): parsed once, and again when its
// stamp (device, inode, size, modification time) has changed, looked at at most once a second,
// so an edit counts within a second. A change of resolv.conf, looked at as seldom, starts a
// fresh channel; lookups under way on the old one fail.
#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <mutex>
#include <unordered_map>

#include "common/file_content.hpp"
#include "usernet/host/address_lookup.hpp"
#include "usernet/host/hosts_file.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;

namespace {

constexpr const char* hostsPath = "/etc/hosts";
constexpr const char* resolverConfigPath = "/etc/resolv.conf";
// How often resolv.conf and the hosts file are looked at for a change (a network change on a
// laptop, an edit): seldom enough to cost nothing per query, often enough that a query a second
// after the change sees it.
constexpr std::chrono::seconds configCheckInterval{1};

struct caresFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const caresFileStamp&) const = default;
};

caresFileStamp fileStampOf(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

stack::dnsLookupResult caresFailure() { return {true, {}}; }

stack::dnsLookupResult caresAddresses(const std::vector<common::ipv4Address>& addresses) {
  stack::dnsLookupResult result;
  for (auto address : addresses) result.records.push_back({stack::dnsType::A, address});
  return result;
}

// The most A records one answer can hold (a 64 KiB answer over TCP, 16 bytes each at least).
constexpr int maxAnswerAddresses = 4096;

stack::dnsLookupResult caresResultOf(int status, const unsigned char* answer, int length) {
  // The name exists, without an A record: no answers, but no name error either.
  if (status == ARES_ENODATA) return {};
  if (status != ARES_SUCCESS) return caresFailure();
  std::vector<ares_addrttl> found(maxAnswerAddresses);
  int count = maxAnswerAddresses;
  const int parsed = ares_parse_a_reply(answer, length, nullptr, found.data(), &count);
  if (parsed == ARES_ENODATA) return {};
  if (parsed != ARES_SUCCESS) return caresFailure();
  std::vector<common::ipv4Address> addresses;
  for (int i = 0; i < count; ++i) {
    const common::ipv4Address ip(ntohl(found[static_cast<std::size_t>(i)].ipaddr.s_addr));
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  return caresAddresses(addresses);
}

// resolv.conf's "options timeout:N attempts:N", read here because this c-ares leaves them out
// (it would wait 5 s four times over, doubling). glibc's defaults and ceilings.
struct caresTiming {
  int timeoutMs = 5000;
  int tries = 2;
};

caresTiming caresTimingOf(const std::string& config) {
  caresTiming timing;
  std::size_t at = 0;
  while (at < config.size()) {
    std::size_t end = config.find('\n', at);
    if (end == std::string::npos) end = config.size();
    std::string_view line(config.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with("options")) continue;
    std::size_t word = 0;
    while (word < line.size()) {
      while (word < line.size() && (line[word] == ' ' || line[word] == '\t')) ++word;
      std::size_t stop = word;
      while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') ++stop;
      const std::string option(line.substr(word, stop - word));
      word = stop;
      auto number = [&](std::string_view prefix) {
        return std::atoi(option.c_str() + prefix.size());
      };
      if (option.starts_with("timeout:")) timing.timeoutMs = std::clamp(number("timeout:"), 1, 30) * 1000;
      if (option.starts_with("attempts:")) timing.tries = std::clamp(number("attempts:"), 1, 5);
    }
  }
  return timing;
}

std::once_flag caresLibraryOnce;

// The state the strand's handlers share; the lookup object owns it and ends it.
class caresEngine : public std::enable_shared_from_this<caresEngine> {
 public:
  explicit caresEngine(asio::any_io_executor strand)
      : strand_(std::move(strand)), timer_(strand_) {}

  bool open() {
    std::call_once(caresLibraryOnce, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    configStamp_ = fileStampOf(resolverConfigPath);
    nextConfigCheck_ = std::chrono::steady_clock::now() + configCheckInterval;
    channel_ = newChannel();
    return channel_ != nullptr;
  }

  // On the strand.
  void lookup(const std::string& name, addressLookup::completion done) {
    start(name, std::move(done));
  }

  // On the strand, or when nothing runs it any more.
  void close() {
    closed_ = true;
    timer_.cancel();
    if (channel_ != nullptr) ares_destroy(std::exchange(channel_, nullptr));  // fails the rest
    for (auto& [fd, watch] : watches_) watch->descriptor.release();
    watches_.clear();
  }

 private:
  struct socketWatch {
    explicit socketWatch(const asio::any_io_executor& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
  };

  ares_channel newChannel() {
    std::string config;
    if (auto read = common::readFileContent(resolverConfigPath)) config = std::move(*read);
    const caresTiming timing = caresTimingOf(config);
    ares_options options{};
    options.timeout = timing.timeoutMs;
    options.tries = timing.tries;
    options.sock_state_cb = &caresEngine::onSocketState;
    options.sock_state_cb_data = this;
    options.lookups = const_cast<char*>("b");  // DNS only: the hosts file is read here
    options.flags = ARES_FLAG_STAYOPEN;        // one socket per server, not one per burst
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options,
                          ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS |
                              ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS) {
      return nullptr;
    }
    return channel;
  }

  void start(const std::string& name, addressLookup::completion done) {
    if (closed_) {
      done(caresFailure());
      return;
    }
    if (auto listed = fromHostsFile(name)) {
      done(std::move(*listed));
      return;
    }
    refreshConfig();
    if (channel_ == nullptr) {
      done(caresFailure());
      return;
    }
    // The A question itself, through the search list. (Not ares_getaddrinfo, nor
    // ares_gethostbyname built on it: they sort their answers by RFC 6724, with a socket made,
    // connected and closed for each.)
    ares_search(channel_, name.c_str(), ns_c_in, ns_t_a, &caresEngine::onAnswer,
                new addressLookup::completion(std::move(done)));
    armTimer();
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer,
                       int length) {
    std::unique_ptr<addressLookup::completion> done(static_cast<addressLookup::completion*>(arg));
    (*done)(caresResultOf(status, answer, length));
  }

  std::optional<stack::dnsLookupResult> fromHostsFile(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextHostsCheck_) {
      nextHostsCheck_ = now + configCheckInterval;
      refreshHosts();
    }
    auto found = hosts_.find(name);
    if (!found) return std::nullopt;
    return caresAddresses(*found);
  }

  void refreshHosts() {
    const caresFileStamp stamp = fileStampOf(hostsPath);
    if (!(stamp == hostsStamp_)) {
      hostsStamp_ = stamp;
      std::string text;
      if (stamp.exists) {
        if (auto read = common::readFileContent(hostsPath)) text = std::move(*read);
      }
      hosts_ = hostsFile::parse(text);
    }
  }

  void refreshConfig() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextConfigCheck_) return;
    nextConfigCheck_ = now + configCheckInterval;
    const caresFileStamp stamp = fileStampOf(resolverConfigPath);
    if (stamp == configStamp_) return;
    configStamp_ = stamp;
    if (ares_channel fresh = newChannel()) {
      if (channel_ != nullptr) ares_destroy(channel_);
      channel_ = fresh;
    }
  }

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<caresEngine*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the socket right after this: let go of it without closing it.
      if (it != self->watches_.end()) {
        it->second->descriptor.release();
        self->watches_.erase(it);
      }
      return;
    }
    if (it == self->watches_.end()) {
      auto watch = std::make_shared<socketWatch>(self->strand_);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return;  // not watched: c-ares's own time-out ends its queries
      it = self->watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wantRead = readable != 0;
    it->second->wantWrite = writable != 0;
    if (!self->closed_) self->watch(fd, it->second);
  }

  void watch(int fd, const std::shared_ptr<socketWatch>& w) {
    if (w->wantRead && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), fd, w](boost::system::error_code ec) {
                                 w->reading = false;
                                 self->onReady(fd, w, ec, fd, ARES_SOCKET_BAD);
                               });
    }
    if (w->wantWrite && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), fd, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 self->onReady(fd, w, ec, ARES_SOCKET_BAD, fd);
                               });
    }
  }

  void onReady(int fd, const std::shared_ptr<socketWatch>& w, boost::system::error_code ec,
               ares_socket_t readable, ares_socket_t writable) {
    if (ec || closed_ || channel_ == nullptr) return;
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second != w) return;  // released meanwhile
    ares_process_fd(channel_, readable, writable);
    armTimer();
    it = watches_.find(fd);
    if (it != watches_.end() && it->second == w) watch(fd, w);
  }

  // The timer is moved only when c-ares's next deadline comes sooner than the armed one: new
  // queries end later than older ones, so in steady traffic it is seldom touched.
  void armTimer() {
    if (channel_ == nullptr) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                     std::chrono::microseconds(tv.tv_usec);
    if (timerArmed_ && timer_.expiry() <= due) return;
    timerArmed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;  // moved (a newer wait is armed) or closed
      self->timerArmed_ = false;
      if (self->channel_ != nullptr) ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->armTimer();
    });
  }

  asio::any_io_executor strand_;  // the network's
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  ares_channel channel_ = nullptr;
  std::unordered_map<int, std::shared_ptr<socketWatch>> watches_;
  caresFileStamp hostsStamp_;
  std::chrono::steady_clock::time_point nextHostsCheck_{};
  hostsFile hosts_;
  caresFileStamp configStamp_;
  std::chrono::steady_clock::time_point nextConfigCheck_{};
  bool closed_ = false;
};

class caresAddressLookup final : public addressLookup {
 public:
  explicit caresAddressLookup(std::shared_ptr<caresEngine> engine) : engine_(std::move(engine)) {}
  ~caresAddressLookup() override { engine_->close(); }

  void lookup(const std::string& name, completion done) override {
    engine_->lookup(name, std::move(done));
  }

 private:
  std::shared_ptr<caresEngine> engine_;
};

}  // namespace

std::unique_ptr<addressLookup> makeSystemAddressLookup(asio::any_io_executor executor) {
  auto engine = std::make_shared<caresEngine>(std::move(executor));
  if (!engine->open()) return nullptr;
  return std::make_unique<caresAddressLookup>(std::move(engine));
}

}  // namespace tamrinet::usernet::host
