/*
 * Finds the mail exchangers of a domain by asking DNS servers directly over UDP. lookup_mx reads
 * the nameserver lines of the resolver configuration, and lookup_mx_via asks the first few servers
 * in turn. Each turn builds one MX query, sends it up to twice with a receive time-out, and parses
 * the first datagram that arrives. A server that cannot be reached, or whose reply cannot be
 * parsed, hands over to the next one. The first parsed reply ends the search, with its hosts
 * sorted by preference.
 */
#include "dns/mx_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ormel {
namespace {

// One datagram is read into a buffer of this size; recv discards any bytes beyond it.
constexpr std::size_t REPLY_BUFFER_SIZE = 4096;
// A name is at most 255 bytes written out (so at most 127 labels); the steps, labels and
// compression pointers together, only stop a pointer loop.
constexpr std::size_t MAX_NAME_LENGTH = 255;
constexpr int MAX_NAME_STEPS = 255;
constexpr std::size_t HEADER_SIZE = 12;
constexpr uint16_t TYPE_MX = 15;
constexpr uint16_t CLASS_IN = 1;

// Big-endian read, so bytes 0x12 0x34 give 0x1234; the caller must make sure at + 1 lies inside m.
uint16_t read_u16(std::span<const uint8_t> m, std::size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

// Encodes code points up to U+FFFF only; decode_label calls it for U+FFFD alone.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Label bytes as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD, and
// ASCII capitals become small letters.
std::string decode_label(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    // len stays 0 for bytes that cannot start a sequence: continuation bytes 0x80 to 0xBF, the
    // overlong leads 0xC0 and 0xC1, and 0xF5 to 0xFF. Each such byte becomes one U+FFFD.
    std::size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // These narrowed ranges for the second byte follow UTF-8: E0 needs A0 or more (no
      // overlongs), ED stops at 9F (no surrogates), F0 needs 90 or more, and F4 stops at 8F
      // (nothing above U+10FFFF).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k < len; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const uint8_t c = bytes[i + k];
      const bool in_range = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!in_range) {
        ok = false;
        break;
      }
    }
    // k counts only the bytes of the valid prefix, so the offending byte is looked at again as a
    // fresh start. E.g. E2 82 41: the check stops at k = 2, one U+FFFD replaces E2 82, and 41 then
    // decodes as "a".
    if (!ok) {
      append_utf8(out, 0xFFFD);
      i += k;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

// Closes the descriptor on every path out of one server's turn.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    // A failed socket() gives -1, which the guard leaves alone.
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A numeric address with its port; false when the text is not a numeric IPv4/IPv6 address.
bool resolve_numeric(const DnsServer& server, sockaddr_storage& addr, socklen_t& len) {
  // The numeric flags keep getaddrinfo from doing any lookup of its own, so a host name in the
  // configuration is refused instead of resolved.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(server.port);
  if (::getaddrinfo(server.address.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  // Only the first result is used; the size check keeps the memcpy inside addr.
  const bool ok = (res->ai_family == AF_INET || res->ai_family == AF_INET6) &&
                  res->ai_addrlen <= sizeof(addr);
  if (ok) {
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    len = static_cast<socklen_t>(res->ai_addrlen);
  }
  ::freeaddrinfo(res);
  return ok;
}

// The id comes from the process id and the current second. E.g. pid 1000 at second 5 gives 1000 ^
// 5 = 1005. A negative clock reading counts as 0.
uint16_t query_id() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const uint32_t now = secs < 0 ? 0 : static_cast<uint32_t>(secs);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  return static_cast<uint16_t>((pid ^ now) & 0xFFFF);
}

// One server's turn. None: go on with the next server.
std::optional<std::vector<std::string>> ask_server(const std::string& domain,
                                                   const DnsServer& server,
                                                   std::chrono::milliseconds receive_timeout) {
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  if (!resolve_numeric(server, peer, peer_len)) return std::nullopt;

  // The socket's family matches the server's address; close-on-exec keeps it out of child
  // processes.
  SocketGuard sock(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;

  sockaddr_storage local{};
  socklen_t local_len = 0;
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = 0;
    local_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = 0;
    local_len = sizeof(sockaddr_in6);
  }
  // Binds to the wildcard address with port 0, so the kernel picks the local port.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return std::nullopt;
  }
  // A zero or negative time-out becomes 1 ms, because a zero SO_RCVTIMEO would make recv wait
  // forever. E.g. 1500 ms gives tv_sec 1 and tv_usec 500000.
  const auto ms = receive_timeout.count() > 0 ? receive_timeout.count() : 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return std::nullopt;
  }
  // Connecting a UDP socket fixes the peer. send then needs no address, datagrams from other
  // sources are not delivered to this socket, and an ICMP refusal can show up as a recv error.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) {
    return std::nullopt;
  }

  const uint16_t id = query_id();
  const auto query = build_mx_query(domain, id);
  if (!query) return std::nullopt;

  std::array<uint8_t, REPLY_BUFFER_SIZE> reply{};
  // A time-out or error on the first recv sends the same query once more. A send that fails or is
  // short ends the turn at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t sent = ::send(sock.get(), query->data(), query->size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != query->size()) return std::nullopt;
    reply.fill(0);
    const ssize_t got = ::recv(sock.get(), reply.data(), reply.size(), 0);
    if (got < 0) continue;  // time-out or an error such as a refused port: try again
    // One datagram ends this server's turn, whatever it holds.
    return parse_mx_response(std::span<const uint8_t>(reply.data(), static_cast<std::size_t>(got)),
                             id);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::span<const uint8_t> message,
                                                                  std::size_t offset) {
  std::string name;
  bool first_label = true;
  int steps = 0;
  std::optional<std::size_t> after_first_pointer;
  std::size_t at = offset;
  std::size_t wire_length = 1;  // the name as it would be written out, root byte included
  for (;;) {
    if (steps >= MAX_NAME_STEPS) return std::nullopt;
    if (at >= message.size()) return std::nullopt;
    const uint8_t b = message[at];
    if (b == 0) {
      return std::make_pair(std::move(name), after_first_pointer.value_or(at + 1));
    }
    ++steps;
    if (b >= 0xC0) {
      if (at + 1 >= message.size()) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = at + 2;
      // The low six bits of the first byte and the next byte form a 14-bit offset from the start
      // of the message; e.g. C0 0C points at 12, just after the header.
      at = (static_cast<std::size_t>(b & 0x3F) << 8) | message[at + 1];
      continue;
    }
    // Written this way so that the bound cannot overflow; at < size is already known here.
    if (b > message.size() - at - 1) return std::nullopt;
    wire_length += 1 + static_cast<std::size_t>(b);
    // Each label adds its length byte and its bytes, and a pointer adds nothing, so the limit
    // applies to the name as expanded.
    if (wire_length > MAX_NAME_LENGTH) return std::nullopt;
    if (!first_label) name += '.';
    first_label = false;
    name += decode_label(message.subspan(at + 1, b));
    at += 1 + static_cast<std::size_t>(b);
  }
}

std::optional<std::vector<std::string>> parse_mx_response(std::span<const uint8_t> reply,
                                                          uint16_t expected_id) {
  if (reply.size() < 12) return std::nullopt;
  if (read_u16(reply, 0) != expected_id) return std::nullopt;
  // The response bit is the top bit of byte 2; a message without it is not an answer.
  if ((reply[2] & 0x80) == 0) return std::nullopt;
  const uint8_t rcode = reply[3] & 0x0F;
  // Name error (rcode 3): the domain does not exist. The empty list still counts as an answer and
  // ends the search without asking other servers.
  if (rcode == 3) return std::vector<std::string>{};
  if (rcode != 0) return std::nullopt;

  const uint16_t qdcount = read_u16(reply, 4);
  const uint16_t ancount = read_u16(reply, 6);
  std::size_t at = 12;
  for (uint16_t q = 0; q < qdcount; ++q) {
    const auto name = read_dns_name(reply, at);
    if (!name) return std::nullopt;
    // Skips each question's name and its four bytes of type and class.
    at = name->second + 4;
  }

  std::vector<std::pair<uint16_t, std::string>> found;
  for (uint16_t a = 0; a < ancount; ++a) {
    const auto owner = read_dns_name(reply, at);
    if (!owner) return std::nullopt;
    const std::size_t p = owner->second;
    // After the owner name come type, class, TTL and rdlength, 10 bytes in all; an MX record's
    // data starts with a two-byte preference at p + 10 and the exchange name at p + 12.
    if (p + 10 > reply.size()) return std::nullopt;
    const uint16_t type = read_u16(reply, p);
    const uint16_t rdlength = read_u16(reply, p + 8);
    if (type == TYPE_MX) {
      if (p + 12 > reply.size()) return std::nullopt;
      const uint16_t preference = read_u16(reply, p + 10);
      auto exchange = read_dns_name(reply, p + 12);
      if (!exchange) return std::nullopt;
      // An exchange that is the root name (empty text) is left out; records of other types are
      // only stepped over.
      if (!exchange->first.empty()) found.emplace_back(preference, std::move(exchange->first));
    }
    // The next record starts after rdlength bytes of data, whatever length the exchange name
    // itself took, since that name may use a pointer.
    at = p + 10 + rdlength;
  }

  // Preference first; equal preferences by the names' bytes.
  std::sort(found.begin(), found.end());
  std::vector<std::string> hosts;
  hosts.reserve(found.size());
  for (auto& f : found) hosts.push_back(std::move(f.second));
  return hosts;
}

std::optional<std::vector<uint8_t>> build_mx_query(std::string_view domain, uint16_t id) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return std::nullopt;

  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF),
                            0x01, 0x00,  // RD only
                            0x00, 0x01,  // one question
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels (from ".." or a leading dot) are refused, and so are labels over 63 bytes,
    // which a length byte cannot hold.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  // Counts the encoded name alone, length bytes and root byte included; e.g. "a.bc" is 1 + 1 + 1 +
  // 2 + 1 = 6 bytes.
  if (q.size() - HEADER_SIZE > MAX_NAME_LENGTH) return std::nullopt;
  // QTYPE and QCLASS follow as two big-endian 16-bit values.
  q.push_back(0);
  q.push_back(TYPE_MX);
  q.push_back(0);
  q.push_back(CLASS_IN);
  return q;
}

std::vector<DnsServer> dns_servers_from_resolv_conf(const std::string& path, uint16_t port) {
  std::vector<DnsServer> servers;
  std::ifstream in(path);
  if (!in) return servers;
  std::string line;
  // A file that cannot be opened gives an empty list; reading stops once MAX_DNS_SERVERS_COLLECTED
  // usable entries are found.
  while (servers.size() < MAX_DNS_SERVERS_COLLECTED && std::getline(in, line)) {
    // Like the C library: the keyword at the start of the line, then blanks, then the address.
    constexpr std::string_view keyword = "nameserver";
    if (line.compare(0, keyword.size(), keyword) != 0) continue;
    // The keyword must be followed by a blank or tab, so a line starting "nameservers" is not
    // taken.
    if (line.size() == keyword.size() || (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
      continue;
    }
    std::istringstream fields(line.substr(keyword.size()));
    std::string address;
    // Only the first field after the keyword is used as the address.
    if (!(fields >> address)) continue;
    DnsServer server{address, port};
    sockaddr_storage ignored{};
    socklen_t ignored_len = 0;
    // A line whose address is not numeric, such as a host name, is skipped.
    if (!resolve_numeric(server, ignored, ignored_len)) continue;
    servers.push_back(std::move(server));
  }
  return servers;
}

std::vector<std::string> lookup_mx_via(const std::string& domain,
                                       const std::vector<DnsServer>& servers,
                                       std::chrono::milliseconds receive_timeout) {
  // Only the first MAX_DNS_SERVERS_ASKED servers are tried, in file order. The result is empty
  // when every one of them fails or there are none.
  const std::size_t asked = std::min(servers.size(), MAX_DNS_SERVERS_ASKED);
  for (std::size_t i = 0; i < asked; ++i) {
    if (auto hosts = ask_server(domain, servers[i], receive_timeout)) return std::move(*hosts);
  }
  return {};
}

std::vector<std::string> lookup_mx(const std::string& domain) {
  // The resolver configuration is read again on each call.
  return lookup_mx_via(domain, dns_servers_from_resolv_conf(RESOLV_CONF_PATH));
}

}  // namespace ormel
