#pragma once
// The mail exchangers of a domain, asked of the system's DNS servers with one MX query over
// UDP. No cache, no TCP fallback; every failure is silent and ends in an empty list, which the
// caller treats like a domain without MX records.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormel {

// One configured DNS server: a numeric IPv4 or IPv6 address (an IPv6 one may carry a
// "%interface" scope) and the port to ask on.
struct DnsServer {
  std::string address;
  uint16_t port = 53;

  bool operator==(const DnsServer&) const = default;
};

inline constexpr const char* RESOLV_CONF_PATH = "/etc/resolv.conf";
inline constexpr std::size_t MAX_DNS_SERVERS_COLLECTED = 8;
inline constexpr std::size_t MAX_DNS_SERVERS_ASKED = 3;
inline constexpr std::chrono::milliseconds DNS_RECEIVE_TIMEOUT{3000};

// Host names of the domain's mail exchangers, best first; empty when the domain has none, does
// not exist, or no server gave a usable reply. Blocks for at most 3 servers x 2 tries x 3 s.
std::vector<std::string> lookup_mx(const std::string& domain);

// The same question put to the given servers (only the first three are asked), each try
// waiting `receive_timeout` for a datagram.
std::vector<std::string> lookup_mx_via(const std::string& domain,
                                       const std::vector<DnsServer>& servers,
                                       std::chrono::milliseconds receive_timeout =
                                           DNS_RECEIVE_TIMEOUT);

// The "nameserver" lines of a resolv.conf file in their order, at most 8; entries that are not
// numeric addresses are skipped and do not count. A missing file gives an empty list.
std::vector<DnsServer> dns_servers_from_resolv_conf(const std::string& path,
                                                    uint16_t port = 53);

// The query datagram for an MX question with this id; none when the domain cannot be written
// as DNS labels (empty, an empty label, a label of 64 bytes or more, or more than 255 bytes
// written out).
std::optional<std::vector<uint8_t>> build_mx_query(std::string_view domain, uint16_t id);

// None: the reply is unusable (ask the next server). A list, possibly empty: the final answer.
std::optional<std::vector<std::string>> parse_mx_response(std::span<const uint8_t> reply,
                                                          uint16_t expected_id);

// A possibly compressed name at `offset`: its text (labels lower-cased, joined with ".") and
// the offset just after it in the message. None when the name runs out of the message, is
// longer than 255 bytes written out, takes more than 255 steps (labels and pointers: a
// pointer loop), or a pointer's second byte is missing.
std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::span<const uint8_t> message,
                                                                  std::size_t offset);

}  // namespace ormel
