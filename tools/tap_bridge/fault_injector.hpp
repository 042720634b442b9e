// Drops, duplicates and reorders a share of the frames that pass one way through the bridge, to
// test how the network and the guest cope with a lossy link.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tamrinet::tools {

struct faultRates {
  double drop = 0;       // share of frames lost
  double duplicate = 0;  // share of frames sent twice
  double reorder = 0;    // share of frames held back and sent after the next one
};

class faultInjector {
 public:
  faultInjector(faultRates rates, std::uint32_t seed) : rates_(rates), random_(seed) {}

  // Whether pass() can ever change what goes through; if not, callers may skip it and its copy.
  bool active() const { return rates_.drop > 0 || rates_.duplicate > 0 || rates_.reorder > 0; }

  // The frames to send now, in order, for one frame that arrived.
  std::vector<std::vector<std::uint8_t>> pass(std::vector<std::uint8_t> frame) {
    std::vector<std::vector<std::uint8_t>> out;
    if (chance(rates_.drop)) return out;
    if (!held_ && chance(rates_.reorder)) {
      held_ = std::move(frame);
      return out;
    }
    if (chance(rates_.duplicate)) out.push_back(frame);
    out.push_back(std::move(frame));
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    return out;
  }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  faultRates rates_;
  std::mt19937 random_;
  std::optional<std::vector<std::uint8_t>> held_;
};

}  // namespace tamrinet::tools
