#include "forwards/forward_json.hpp"

namespace tamrinet::forwards {

common::jsonObjectWriter forwardObject(const forwardRecord& record) {
  const forwardSettings& s = record.settings;
  common::jsonObjectWriter out;
  out.addString("id", record.id);
  out.addString("protocol", protocolName(s.protocol));
  out.addString("direction", directionName(s.direction));
  out.addUint("guestPort", s.guestPort);
  if (s.direction == forwardDirection::toGuest) {
    out.addString("listen", endpointText(s.listenAddress, s.listenPort));
    if (s.guestAddress) out.addString("guestAddress", s.guestAddress->toString());
  } else {
    out.addString("target", endpointText(s.targetAddress, s.targetPort));
  }
  return out;
}

common::jsonObjectWriter forwardList(const std::vector<forwardRecord>& records) {
  std::vector<common::jsonObjectWriter> items;
  items.reserve(records.size());
  for (const auto& r : records) items.push_back(forwardObject(r));
  common::jsonObjectWriter out;
  out.addObjects("forwards", items);
  return out;
}

}  // namespace tamrinet::forwards
