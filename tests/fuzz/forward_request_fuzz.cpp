// Fuzz target: the admin API's port forward body (decodeForwardRequest). Checks that an accepted
// forward keeps to the rules (ports in range, toHost only over TCP to a unicast target, a guest
// address of the guest network), that it written back as JSON decodes to itself, that JSON white
// space after the object changes nothing and any other byte after it is refused, and that a
// body whose first member is unknown is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "forwards/forward_request.hpp"

namespace {

using namespace tamrinet;
using forwards::forwardDirection;
using forwards::forwardProtocol;
using forwards::forwardSettings;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool same(const forwardSettings& a, const forwardSettings& b) {
  const bool common = a.protocol == b.protocol && a.direction == b.direction &&
                      a.guestPort == b.guestPort;
  if (a.direction == forwardDirection::toHost) {
    return common && a.targetAddress == b.targetAddress && a.targetPort == b.targetPort;
  }
  return common && a.listenAddress == b.listenAddress && a.listenPort == b.listenPort &&
         a.guestAddress == b.guestAddress;
}

void checkRules(const forwardSettings& s) {
  check(s.guestPort >= 1);
  if (s.direction == forwardDirection::toHost) {
    check(s.protocol == forwardProtocol::tcp);
    check(s.targetPort >= 1);
    check(!s.targetAddress.isUnspecified() && !s.targetAddress.isBroadcast());
    return;
  }
  if (s.guestAddress) {
    const std::uint32_t a = s.guestAddress->value();
    check((a >> 8) == ((10u << 16) | (77u << 8)) && (a & 0xFF) >= 2 && (a & 0xFF) <= 254);
  }
}

std::string written(const forwardSettings& s) {
  common::jsonObjectWriter out;
  out.addString("protocol", forwards::protocolName(s.protocol));
  out.addString("direction", forwards::directionName(s.direction));
  out.addUint("guestPort", s.guestPort);
  if (s.direction == forwardDirection::toHost) {
    out.addString("target", forwards::endpointText(s.targetAddress, s.targetPort));
  } else {
    out.addString("listen", forwards::endpointText(s.listenAddress, s.listenPort));
    if (s.guestAddress) out.addString("guestAddress", s.guestAddress->toString());
  }
  return out.finish(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto decoded = forwards::decodeForwardRequest(body);
  check(decoded.has_value() == forwards::decodeForwardRequest(body + " \t\r\n").has_value());
  if (!decoded) {
    check(!decoded.error().message().empty());
    return 0;
  }
  checkRules(*decoded);
  const auto again = forwards::decodeForwardRequest(written(*decoded));
  check(again.has_value() && same(*again, *decoded));
  check(!forwards::decodeForwardRequest(body + "x").has_value());
  // A body that decodes is an object: one with a member of an unknown name before the others
  // is refused.
  const std::size_t brace = body.find('{');
  if (brace != std::string::npos) {
    std::string unknown = body;
    unknown.insert(brace + 1, "\"zzUnknown\":0,");
    check(!forwards::decodeForwardRequest(unknown).has_value());
  }
  return 0;
}
