// A DNS server for tests and benchmarks, on a test host's address: it answers A questions for the
// names it is given, never answers names under a "silent" suffix (a resolver that does not
// answer), and gives a name error for everything else. Fast enough not to be what a benchmark
// measures: a batch of datagrams per system call each way.
//
//   dns_test_server ADDRESS PORT [--answer NAME=IPV4]... [--silent SUFFIX]...
//
// Prints "ready" once it listens; on SIGINT or SIGTERM prints "queries N answered N silent N"
// and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

constexpr int batch = 64;
constexpr std::size_t datagramSize = 512;

struct question {
  std::string name;       // lower case, labels joined by dots
  std::size_t end = 0;    // offset just past the question
  std::uint16_t type = 0;
};

bool parseQuestion(const std::uint8_t* m, std::size_t length, question& q) {
  if (length < 12 || (m[2] & 0x80) != 0 || m[4] != 0 || m[5] != 1) return false;
  std::size_t at = 12;
  while (at < length && m[at] != 0) {
    const std::size_t label = m[at];
    if (label > 63 || at + 1 + label >= length) return false;
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < label; ++i) {
      q.name += static_cast<char>(std::tolower(m[at + 1 + i]));
    }
    at += 1 + label;
  }
  if (at + 5 > length) return false;
  q.type = static_cast<std::uint16_t>(m[at + 1] << 8 | m[at + 2]);
  q.end = at + 5;
  return true;
}

bool endsWith(const std::string& name, const std::string& suffix) {
  return name == suffix ||
         (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          name[name.size() - suffix.size() - 1] == '.');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dns_test_server ADDRESS PORT [--answer NAME=IPV4]... [--silent SUFFIX]...\n");
    return 2;
  }
  std::map<std::string, std::array<std::uint8_t, 4>> answers;
  std::vector<std::string> silent;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--answer") {
      const auto equals = value.find('=');
      in_addr address{};
      if (equals == std::string::npos || inet_pton(AF_INET, value.c_str() + equals + 1, &address) != 1) {
        std::fprintf(stderr, "dns_test_server: bad --answer %s\n", value.c_str());
        return 2;
      }
      std::array<std::uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &address, 4);
      std::string name = value.substr(0, equals);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answers[name] = bytes;
    } else if (option == "--silent") {
      silent.push_back(value);
    } else {
      std::fprintf(stderr, "dns_test_server: unknown option %s\n", option.c_str());
      return 2;
    }
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1) {
    std::fprintf(stderr, "dns_test_server: bad address %s\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "dns_test_server: bind: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action{};
  action.sa_handler = onStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::array<std::uint8_t, datagramSize>> in(batch), out(batch);
  std::array<sockaddr_in, batch> peers{};
  std::array<iovec, batch> inVectors{}, outVectors{};
  std::array<mmsghdr, batch> received{}, replies{};
  unsigned long long queries = 0, answered = 0, unanswered = 0;
  while (!stopRequested) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    for (int i = 0; i < batch; ++i) {
      inVectors[i] = {in[i].data(), datagramSize};
      received[i] = {};
      received[i].msg_hdr.msg_iov = &inVectors[i];
      received[i].msg_hdr.msg_iovlen = 1;
      received[i].msg_hdr.msg_name = &peers[i];
      received[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const int n = recvmmsg(fd, received.data(), batch, 0, nullptr);
    if (n <= 0) continue;
    int replyCount = 0;
    for (int i = 0; i < n; ++i) {
      ++queries;
      question q;
      const std::size_t length = received[i].msg_len;
      if (!parseQuestion(in[i].data(), length, q)) continue;
      bool quiet = false;
      for (const auto& suffix : silent) quiet = quiet || endsWith(q.name, suffix);
      if (quiet) {
        ++unanswered;
        continue;
      }
      auto& r = out[replyCount];
      std::memcpy(r.data(), in[i].data(), q.end);  // header and question
      const auto found = answers.find(q.name);
      const bool withAddress = found != answers.end() && q.type == 1;
      r[2] = static_cast<std::uint8_t>(0x84 | (in[i][2] & 0x01));  // response, authoritative, RD
      r[3] = static_cast<std::uint8_t>(0x80 | (found == answers.end() ? 3 : 0));
      r[6] = 0;
      r[7] = withAddress ? 1 : 0;
      std::memset(r.data() + 8, 0, 4);  // no authority or additional records (EDNS dropped)
      std::size_t size = q.end;
      if (withAddress) {
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        std::memcpy(r.data() + size, record, sizeof record);
        std::memcpy(r.data() + size + sizeof record, found->second.data(), 4);
        size += sizeof record + 4;
      }
      outVectors[replyCount] = {r.data(), size};
      replies[replyCount] = {};
      replies[replyCount].msg_hdr.msg_iov = &outVectors[replyCount];
      replies[replyCount].msg_hdr.msg_iovlen = 1;
      replies[replyCount].msg_hdr.msg_name = &peers[i];
      replies[replyCount].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
      ++replyCount;
      ++answered;
    }
    for (int sent = 0; sent < replyCount;) {
      const int k = sendmmsg(fd, replies.data() + sent, static_cast<unsigned>(replyCount - sent), 0);
      if (k <= 0) break;  // a full buffer loses the rest, as on a link
      sent += k;
    }
  }
  std::printf("queries %llu answered %llu silent %llu\n", queries, answered, unanswered);
  close(fd);
  return 0;
}
