// A DNS load for benchmarks: asks SERVER for the A record of NAME for SECONDS seconds, keeping
// OUTSTANDING queries under way (each answered one is replaced at once; one not answered within
// a second counts as lost and is replaced too), from one socket, and prints
//   answered N lost N seconds S per_second R
// One query at a time (OUTSTANDING 1) measures the round trip of the path; 64 its throughput.
//
//   dns_load SERVER NAME SECONDS OUTSTANDING
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto lostAfter = std::chrono::seconds(1);
constexpr std::size_t maxOutstanding = 4096;

std::vector<std::uint8_t> queryFor(const std::string& name) {
  std::vector<std::uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dns_load SERVER NAME SECONDS OUTSTANDING\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 2;
  const auto seconds = std::chrono::duration<double>(std::stod(argv[3]));
  const std::size_t outstanding = std::stoul(argv[4]);
  if (outstanding == 0 || outstanding > maxOutstanding) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    std::perror("dns_load: socket");
    return 1;
  }
  std::vector<std::uint8_t> query = queryFor(argv[2]);

  // Slot i uses the ids i, i + maxOutstanding, ...: an answer names its slot and generation.
  std::vector<clock_type::time_point> sentAt(outstanding);
  std::vector<std::uint16_t> idOf(outstanding);
  std::uint16_t generation = 0;
  auto send = [&](std::size_t slot) {
    idOf[slot] = static_cast<std::uint16_t>(slot + maxOutstanding * (generation++ % 16));
    query[0] = static_cast<std::uint8_t>(idOf[slot] >> 8);
    query[1] = static_cast<std::uint8_t>(idOf[slot]);
    sentAt[slot] = clock_type::now();
    (void)::send(fd, query.data(), query.size(), 0);
  };
  const auto start = clock_type::now();
  const auto end = start + std::chrono::duration_cast<clock_type::duration>(seconds);
  for (std::size_t i = 0; i < outstanding; ++i) send(i);
  unsigned long long answered = 0, lost = 0;
  std::array<std::uint8_t, 1500> buffer;
  while (true) {
    const auto now = clock_type::now();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      while (true) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 12) break;
        const std::uint16_t id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
        const std::size_t slot = id % maxOutstanding;
        if (slot >= outstanding || idOf[slot] != id) continue;  // a late answer to a lost one
        ++answered;
        send(slot);
      }
    }
    const auto later = clock_type::now();
    for (std::size_t i = 0; i < outstanding; ++i) {
      if (later - sentAt[i] > lostAfter) {
        ++lost;
        send(i);
      }
    }
  }
  const double took = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("answered %llu lost %llu seconds %.3f per_second %.0f\n", answered, lost, took,
              static_cast<double>(answered) / took);
  close(fd);
  return 0;
}
