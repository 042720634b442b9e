#include "cli/option_table.hpp"

#include <algorithm>
#include <array>

namespace tamrinet::cli {
namespace {

constexpr std::array optionSpecs = std::to_array<optionSpec>({
    {"admin-token", &options::adminToken, "admin bearer token used to create sessions"},
    {"admin-token-file", &options::adminTokenFile, "read admin bearer token from a file"},
    {"allow-origin", &options::allowOrigin,
     "comma-separated browser origins allowed to use legacy tokens"},
    {"allow-private-egress", &options::allowPrivateEgress,
     "allow guest access to private/link-local destination networks"},
    {"allow-query-token", &options::allowQueryToken,
     "allow legacy tokens in WebSocket query parameters"},
    {"backend", &options::backend,
     "packet backend: userspace (default, unprivileged) or native (optional high-performance "
     "TAP/Wintun)"},
    {"guest-network", &options::guestNetwork, "guest CIDR allowed to reach gateway services"},
    {"listen", &options::listen, "HTTP/WebSocket listen address"},
    {"max-session-bytes", &options::maxSessionBytes,
     "maximum combined bytes per WebSocket session; 0 disables"},
    {"max-session-ttl", &options::maxSessionTTL, "maximum secure-session lifetime"},
    {"native-messaging", &options::nativeMessaging,
     "run as the Corvane Chrome Native Messaging userspace-network helper"},
    {"prepare-adapter", &options::prepareAdapter,
     "create/open the native packet adapter and exit"},
    {"session-ttl", &options::sessionTTL, "default secure-session lifetime"},
    {"tap", &options::tap, "existing TAP interface"},
    {"tls-cert", &options::tlsCert, "TLS certificate file; requires -tls-key"},
    {"tls-key", &options::tlsKey, "TLS private key file; requires -tls-cert"},
    {"token", &options::token, "optional legacy static token"},
    {"token-file", &options::tokenFile, "read legacy browser token from a file"},
});

static_assert(std::ranges::is_sorted(optionSpecs, {}, &optionSpec::name),
              "the usage text lists options in byte order of their names");

}  // namespace

std::span<const optionSpec> optionTable() { return optionSpecs; }

const optionSpec* findOption(std::string_view name) { return findOptionIn(optionTable(), name); }

}  // namespace tamrinet::cli
