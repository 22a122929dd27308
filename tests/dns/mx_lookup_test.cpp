/*
 * Tests the MX lookup path: name decoding, reply parsing, query building, the UDP lookup across
 * several servers and the reading of nameserver lines. DNS messages are built by hand byte by
 * byte, so each test controls every header bit, count and compression pointer. Lookups talk to
 * FakeDnsServer instances, each bound to an ephemeral loopback port and run by its own thread,
 * which records and counts each datagram before replying. A test constructs a server, checks ok(),
 * passes server() to lookup_mx_via, then reads queries() or received().
 */
#include "dns/mx_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace ormel {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// --- building DNS messages -------------------------------------------------------------------

void put16(Bytes& b, uint16_t v) {
  // Big-endian, as DNS requires: 0x1234 becomes the bytes 0x12 then 0x34.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

// "mail.example.com" -> 4mail7example3com0 ; "" -> 0
Bytes wire_name(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  // The loop stops once start passes the end, so a trailing dot adds no empty label and "" yields
  // only the zero byte. "Mail.Example.COM" gives 1+4+1+7+1+3+1 = 18 bytes.
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes pointer_to(uint16_t offset) {
  // A compression pointer is two bytes whose first has its top two bits set, followed by the
  // offset. pointer_to(12) is C0 0C, the question name in every reply built by response().
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset & 0xFF)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One answer record. Owner and rdata are spliced in as raw bytes, so tests can plant pointers,
// loops or odd types (5, 16) that the parser must step over.
struct Record {
  Bytes owner;  // wire form, may hold pointers
  uint16_t type = 15;
  Bytes rdata;  // for MX: preference + exchange
};

// The owner defaults to a pointer to offset 12, the question's "example.com". The rdata is the
// two-byte preference followed by the exchange name as given.
Record mx(uint16_t preference, const Bytes& exchange, Bytes owner = pointer_to(12)) {
  Bytes rdata;
  put16(rdata, preference);
  rdata.insert(rdata.end(), exchange.begin(), exchange.end());
  return {std::move(owner), 15, std::move(rdata)};
}

// A response with the question "example.com MX IN" at offset 12, then the records.
Bytes response(uint16_t id, const std::vector<Record>& answers, uint8_t rcode = 0,
               uint8_t extra_flags = 0x80 /* RA */) {
  // Header: id, two flag bytes, then QDCOUNT 1, ANCOUNT, and zero authority and additional counts.
  // The question "example.com" (13 bytes) plus type and class ends at offset 29, where the first
  // answer starts. Later tests count from there: with a two-byte pointer owner, the RDLENGTH sits
  // at 29+2+8 = 39 and the exchange starts at 29+2+10+2 = 43.
  Bytes m;
  put16(m, id);
  // 0x81 sets QR (0x80) and RD (0x01).
  m.push_back(0x81);  // QR, RD
  // The low four bits carry the rcode: 2 is SERVFAIL, 3 NXDOMAIN and 5 REFUSED.
  m.push_back(static_cast<uint8_t>(extra_flags | rcode));
  put16(m, 1);
  put16(m, static_cast<uint16_t>(answers.size()));
  put16(m, 0);
  put16(m, 0);
  Bytes q = wire_name("example.com");
  m.insert(m.end(), q.begin(), q.end());
  put16(m, 15);
  put16(m, 1);
  for (const auto& r : answers) {
    m.insert(m.end(), r.owner.begin(), r.owner.end());
    put16(m, r.type);
    put16(m, 1);
    // The 32-bit TTL of 300 is written as two 16-bit halves.
    put16(m, 0);
    put16(m, 300);
    put16(m, static_cast<uint16_t>(r.rdata.size()));
    m.insert(m.end(), r.rdata.begin(), r.rdata.end());
  }
  return m;
}

// --- a UDP DNS responder on loopback -------------------------------------------------------

// Answers each datagram with what `reply` makes of it (nothing: stays silent) and counts them.
class FakeDnsServer {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& query)>;

  // A ':' in the address selects IPv6. The zeroed sockaddr leaves the port at 0, so bind picks a
  // free one and getsockname reads it back.
  explicit FakeDnsServer(Reply reply, const char* address = "127.0.0.1") : reply_(std::move(reply)) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof(*a);
    }
    // The && chain stops at the first failure. ok_ is true only when the socket, bind, getsockname
    // and the stop pipe all succeeded, which is what lets the destructor close the pipe ends on
    // ok_ alone.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ::pipe(stop_) == 0;
    if (!ok_) return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    address_ = address;
    // The thread starts last, after fd_, port_ and address_ are set, because serve() reads fd_ and
    // reply_ at once.
    thread_ = std::thread([this] { serve(); });
  }

  // One byte written to the pipe wakes the poll in serve(), which then returns. The join comes
  // before closing fd_, so the thread never polls a closed descriptor.
  ~FakeDnsServer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (ok_) {
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
  }

  bool ok() const { return ok_; }
  DnsServer server() const { return {address_, port_}; }
  uint16_t port() const { return port_; }
  // Counts every datagram received, whether or not reply_ answered it.
  int queries() const { return count_.load(); }
  std::vector<Bytes> received() {
    // A copy is taken under the mutex because serve() appends from its own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // poll waits without a timeout on both the socket and the stop pipe. The stop check comes first,
  // so a datagram still pending at shutdown is dropped instead of answered.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      // 65536 bytes holds any UDP datagram. The buffer is then shrunk to the received length n.
      Bytes buf(65536);
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The query is recorded and counted before any reply goes out. By the time the client sees
        // an answer, received() and queries() already include that query.
        received_.push_back(buf);
      }
      ++count_;
      if (auto out = reply_(buf)) {
        ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  Reply reply_;
  int fd_ = -1;
  // stop_[0] is polled by serve() and stop_[1] is written by the destructor.
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  uint16_t port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::vector<Bytes> received_;
};

// A loopback port that was free a moment ago and has nothing bound to it now.
uint16_t unused_udp_port() {
  // Binding port 0 on loopback lets the system choose a port. Closing the socket right after
  // leaves that port with nothing bound.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The id is the first two bytes, big-endian. The query must be at least two bytes long.
uint16_t id_of(const Bytes& query) { return static_cast<uint16_t>((query[0] << 8) | query[1]); }

// Replies built around the query's id (or a deliberately wrong one).
FakeDnsServer::Reply answering(std::function<Bytes(uint16_t id)> make) {
  // Each reply is made afresh from the incoming query's id, so a fake can echo it or alter it (id
  // ^ 1) to test id checks.
  return [make](const Bytes& q) -> std::optional<Bytes> { return make(id_of(q)); };
}
FakeDnsServer::Reply silent() {
  return [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; };
}

// --- names -----------------------------------------------------------------------------------

TEST(ReadDnsName, DecodesLabelsPointersAndLimits) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
    std::optional<std::pair<std::string, std::size_t>> expected;
  };
  // Inside this name, "example.com" begins at offset 5, after the length byte and four letters of
  // "mail". The pointer cases below aim there.
  const Bytes example = wire_name("Mail.Example.COM");  // 18 bytes
  Bytes sixty_three_labels, sixty_four_labels;
  // Each one-letter label takes two bytes. 63 labels plus the terminating zero give 127 bytes; 64
  // labels give 129.
  for (int i = 0; i < 63; ++i) sixty_three_labels.insert(sixty_three_labels.end(), {1, 'a'});
  sixty_four_labels = sixty_three_labels;
  sixty_four_labels.insert(sixty_four_labels.end(), {1, 'a'});
  sixty_three_labels.push_back(0);
  sixty_four_labels.push_back(0);
  std::string sixty_three_text = "a";
  for (int i = 1; i < 63; ++i) sixty_three_text += ".a";
  // 70 is 0x46, whose top two bits are 01, so it reads as an ordinary length. Decoding gives 70
  // 'x' and a next offset of 1+70+1 = 72.
  Bytes long_label = {70};
  long_label.insert(long_label.end(), 70, 'x');
  long_label.push_back(0);

  // The expected offset is where reading continues after the name, and after a pointer it is the
  // offset just past that first pointer. For example, "www" sits at 18..21 and its pointer at
  // 22..23, giving 24. Only ASCII capitals are lowered. In the UTF-8 cases, 0xFF becomes EF BF BD
  // while C3 A5 passes through, and E2 82 cut short by 'B' becomes a single replacement.
  const std::vector<Case> cases = {
      {"plain name, capitals lowered", example, 0, std::make_pair("mail.example.com", 18)},
      {"root name", {0}, 0, std::make_pair("", 1)},
      {"pointer: next offset is after the first pointer",
       cat({example, {3, 'w', 'w', 'w'}, pointer_to(5)}), 18, std::make_pair("www.example.com", 24)},
      {"pointer to a pointer", cat({example, pointer_to(5), pointer_to(18)}), 20,
       std::make_pair("example.com", 22)},
      {"forward pointer is followed", cat({pointer_to(2), {2, 'h', 'i', 0}}), 0, std::make_pair("hi", 2)},
      {"pointer to itself", pointer_to(0), 0, std::nullopt},
      {"two pointers pointing at each other", cat({pointer_to(2), pointer_to(0)}), 0, std::nullopt},
      {"pointer's second byte missing", {3, 'a', 'b', 'c', 0xC0}, 0, std::nullopt},
      {"label runs past the end", {5, 'a', 'b'}, 0, std::nullopt},
      {"no terminating zero", {2, 'a', 'b'}, 0, std::nullopt},
      {"offset past the end", {0}, 1, std::nullopt},
      {"pointer past the end", pointer_to(40), 0, std::nullopt},
      {"63 labels", sixty_three_labels, 0, std::make_pair(sixty_three_text, 127)},
      {"64 labels are a legal name too", sixty_four_labels, 0,
       std::make_pair(sixty_three_text + ".a", 129)},
      {"lengths 64 to 191 are plain labels", long_label, 0, std::make_pair(std::string(70, 'x'), 72)},
      {"invalid UTF-8 becomes U+FFFD", {4, 'A', 0xFF, 0xC3, 0xA5, 0}, 0,
       std::make_pair("a\xEF\xBF\xBD\xC3\xA5", 6)},
      {"truncated sequence is one U+FFFD", {3, 0xE2, 0x82, 'B', 0}, 0, std::make_pair("\xEF\xBF\xBD" "b", 5)},
      {"non-ASCII capitals are kept", {2, 0xC3, 0x85, 0}, 0, std::make_pair("\xC3\x85", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_dns_name(c.message, c.offset), c.expected) << c.what;
  }
}

// --- replies ---------------------------------------------------------------------------------

TEST(ParseMxResponse, HeaderChecks) {
  const Bytes good = response(0x1234, {mx(10, wire_name("mx.example.com"))});
  Bytes not_response = good;
  // Clearing bit 0x80 of byte 2 removes QR, so the message reads as a query.
  not_response[2] &= 0x7F;
  Bytes truncated_flag = good;
  truncated_flag[2] |= 0x02;  // TC is not examined

  struct Case {
    const char* what;
    Bytes reply;
    uint16_t id;
    std::optional<Names> expected;
  };
  // Eleven bytes is one short of the 12-byte header. NXDOMAIN yields a final empty list even when
  // records follow, while SERVFAIL and REFUSED yield no result at all.
  const std::vector<Case> cases = {
      {"good", good, 0x1234, Names{"mx.example.com"}},
      {"eleven bytes", Bytes(good.begin(), good.begin() + 11), 0x1234, std::nullopt},
      {"wrong id", good, 0x1235, std::nullopt},
      {"not a response", not_response, 0x1234, std::nullopt},
      {"TC set is parsed like any reply", truncated_flag, 0x1234, Names{"mx.example.com"}},
      {"NXDOMAIN is a final empty answer", response(7, {}, 3), 7, Names{}},
      {"NXDOMAIN wins over records", response(7, {mx(1, wire_name("a.b"))}, 3), 7, Names{}},
      {"SERVFAIL is unusable", response(7, {mx(1, wire_name("a.b"))}, 2), 7, std::nullopt},
      {"REFUSED is unusable", response(7, {}, 5), 7, std::nullopt},
      {"bare header, nothing asked", {0, 7, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, Names{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mx_response(c.reply, c.id), c.expected) << c.what;
  }
}

TEST(ParseMxResponse, RecordsAreFilteredAndSorted) {
  // Type 5 and type 16 records must be skipped by their RDLENGTH without being read as MX.
  Record cname{pointer_to(12), 5, wire_name("alias.example.net")};
  Record txt{pointer_to(12), 16, {4, 't', 'e', 'x', 't'}};
  struct Case {
    const char* what;
    std::vector<Record> answers;
    Names expected;
  };
  // Ties in preference are ordered by the lowered name, so "MX0" sorts first as "mx0". An exchange
  // that is the root name (empty) is left out.
  const std::vector<Case> cases = {
      {"by preference", {mx(10, wire_name("b.example.com")), mx(5, wire_name("a.example.com"))},
       {"a.example.com", "b.example.com"}},
      {"equal preference by bytes",
       {mx(10, wire_name("mx2.example.com")), mx(10, wire_name("mx1.example.com")),
        mx(10, wire_name("MX0.example.com"))},
       {"mx0.example.com", "mx1.example.com", "mx2.example.com"}},
      {"capitals lowered", {mx(1, wire_name("ASPMX.L.Google.COM"))}, {"aspmx.l.google.com"}},
      {"compressed exchange", {mx(1, cat({{3, 'm', 'x', '1'}, pointer_to(12)}))}, {"mx1.example.com"}},
      {"other records stepped over", {cname, mx(20, wire_name("mx.example.com")), txt},
       {"mx.example.com"}},
      {"root exchange dropped", {mx(0, wire_name("")), mx(5, wire_name("mx.example.com"))},
       {"mx.example.com"}},
      {"only a root exchange", {mx(0, wire_name(""))}, {}},
      {"no answers", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mx_response(response(42, c.answers), 42), std::optional<Names>(c.expected)) << c.what;
  }
}

TEST(ParseMxResponse, MalformedRecordsMakeTheWholeReplyUnusable) {
  const Bytes good = response(42, {mx(5, wire_name("a.example.com")), mx(10, wire_name("b.example.com"))});
  // The second record's exchange name cut off: the first record's host is not kept either.
  const Bytes cut_in_second = Bytes(good.begin(), good.end() - 4);
  // Record header cut: fewer than 10 bytes after the owner name.
  Bytes cut_header = response(42, {});
  // Byte 7 is the low byte of ANCOUNT, so one answer is promised. Only the owner pointer and 7 of
  // the 10 fixed record bytes follow.
  cut_header[7] = 1;
  cut_header.insert(cut_header.end(), {0xC0, 12, 0, 15, 0, 1, 0, 0, 1});
  // Type MX but the preference runs past the end.
  Bytes cut_preference = cut_header;
  // 0x2C completes the TTL as 0x12C = 300. RDLENGTH 2 follows, but only one byte of the two-byte
  // preference is present.
  cut_preference.insert(cut_preference.end(), {0x2C, 0, 2, 0});
  // RDLENGTH pointing past the end of the reply, with another answer promised.
  Bytes long_rdlength = response(42, {mx(5, wire_name("a.example.com")), mx(6, wire_name("b.example.com"))});
  const std::size_t first_rdlength_at = 12 + 13 + 4 + 2 + 8;
  // The first rdata is 2 + 15 = 17 bytes (0x11). Setting its high byte makes the RDLENGTH 0x1011 =
  // 4113, far past the end of the reply.
  long_rdlength[first_rdlength_at] = 0x10;
  // A question whose name loops.
  Bytes looping_question = response(42, {});
  // The question name becomes a pointer to its own offset 12.
  looping_question[12] = 0xC0;
  looping_question[13] = 12;
  // More questions than are present.
  Bytes missing_question = response(42, {});
  // Byte 5 is the low byte of QDCOUNT, so two questions are claimed where only one exists.
  missing_question[5] = 2;
  // The owner name is a pointer loop.
  const Bytes looping_owner = response(42, {mx(5, wire_name("a.example.com"), pointer_to(29))});
  // The exchange is a pointer loop.
  const std::size_t exchange_at = 12 + 13 + 4 + 2 + 10 + 2;
  // The exchange begins at offset 43 and is a pointer to 43, a loop of one.
  const Bytes looping_exchange =
      response(42, {mx(5, pointer_to(static_cast<uint16_t>(exchange_at)))});

  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"second record cut", cut_in_second},       {"record header cut", cut_header},
      {"preference cut", cut_preference},         {"rdlength past the end", long_rdlength},
      {"question name loops", looping_question},  {"missing question", missing_question},
      {"owner name loops", looping_owner},        {"exchange name loops", looping_exchange},
  };
  // Checks first that the undamaged reply parses, so each nullopt below comes from the damage
  // alone.
  ASSERT_TRUE(parse_mx_response(good, 42).has_value());
  for (const auto& [what, reply] : cases) {
    EXPECT_EQ(parse_mx_response(reply, 42), std::nullopt) << what;
  }
}

// --- the query -------------------------------------------------------------------------------

TEST(BuildMxQuery, WritesHeaderLabelsTypeAndClass) {
  // Id AB CD, flags 01 00 (RD only), QDCOUNT 1, then the name with its capitals kept, type 15 and
  // class IN.
  const Bytes expected = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                          3, 'F', 'o', 'o', 2, 's', 'e', 0, 0, 15, 0, 1};
  EXPECT_EQ(build_mx_query("Foo.se", 0xABCD), expected);
  EXPECT_EQ(build_mx_query("Foo.se.", 0xABCD), expected);
  // Any number of trailing dots is dropped before encoding.
  EXPECT_EQ(build_mx_query("Foo.se...", 0xABCD), expected);
  // Non-ASCII bytes go out as they are.
  const auto idn = build_mx_query("\xC3\xA5.se", 1);
  ASSERT_TRUE(idn);
  // Skipping the 12-byte header and the 4 bytes of type and class leaves only the encoded name.
  EXPECT_EQ(Bytes(idn->begin() + 12, idn->end() - 4), (Bytes{2, 0xC3, 0xA5, 2, 's', 'e', 0}));

  const std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(build_mx_query(label63 + ".se", 1));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "...", "a..se", ".a.se", label64 + ".se", "se." + label64}) {
    EXPECT_EQ(build_mx_query(bad, 1), std::nullopt) << bad;
  }
}

// --- the lookup over UDP ---------------------------------------------------------------------

constexpr std::chrono::milliseconds SHORT_WAIT{300};

TEST(LookupMx, AsksServersInOrderAndStopsAtTheFirstResult) {
  const auto good_reply = answering([](uint16_t id) {
    return response(id, {mx(20, wire_name("backup.example.com")),
                         mx(10, cat({{4, 'm', 'a', 'i', 'n'}, pointer_to(12)}))});
  });
  struct Case {
    const char* what;
    FakeDnsServer::Reply first;
    int first_queries;  // datagrams the first server receives
    bool second_asked;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"answer with compression", good_reply, 1, false, {"main.example.com", "backup.example.com"}},
      {"silent first server is tried twice", silent(), 2, true, {"second.example.com"}},
      {"wrong id ends the server's turn", answering([](uint16_t id) {
         return response(static_cast<uint16_t>(id ^ 1), {mx(1, wire_name("wrong.example.com"))});
       }),
       1, true, {"second.example.com"}},
      {"pointer loop is unusable", answering([](uint16_t id) {
         // Offset 43 is where the exchange starts, so the exchange points at itself.
         return response(id, {mx(1, pointer_to(12 + 13 + 4 + 2 + 10 + 2))});
       }),
       1, true, {"second.example.com"}},
      {"truncated datagram is unusable", answering([](uint16_t id) {
         Bytes r = response(id, {mx(1, wire_name("cut.example.com"))});
         // The 17-byte exchange "cut.example.com" loses its last 6 bytes, so the name has no end.
         r.resize(r.size() - 6);
         return r;
       }),
       1, true, {"second.example.com"}},
      {"server failure moves on", answering([](uint16_t id) { return response(id, {}, 2); }), 1, true,
       {"second.example.com"}},
      {"not a response moves on", answering([](uint16_t id) {
         Bytes r = response(id, {mx(1, wire_name("q.example.com"))});
         // A flags byte of 0x01 keeps RD but clears QR.
         r[2] = 0x01;
         return r;
       }),
       1, true, {"second.example.com"}},
      {"NXDOMAIN ends the lookup", answering([](uint16_t id) { return response(id, {}, 3); }), 1, false,
       {}},
      {"no MX records ends the lookup", answering([](uint16_t id) { return response(id, {}); }), 1, false,
       {}},
  };
  for (const auto& c : cases) {
    // Fresh servers for each case, so query counts start at zero.
    FakeDnsServer first(c.first);
    FakeDnsServer second(answering([](uint16_t id) {
      return response(id, {mx(1, wire_name("second.example.com"))});
    }));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(lookup_mx_via("example.com", {first.server(), second.server()}, SHORT_WAIT), c.expected)
        << c.what;
    EXPECT_EQ(first.queries(), c.first_queries) << c.what;
    EXPECT_EQ(second.queries(), c.second_asked ? 1 : 0) << c.what;
  }
}

TEST(LookupMx, SendsOneWellFormedQueryWithTheSameIdOnBothTries) {
  FakeDnsServer server(silent());
  ASSERT_TRUE(server.ok());
  // With only a silent server the lookup ends empty after two tries. The trailing dot is dropped
  // but the capitals are kept in the query.
  EXPECT_EQ(lookup_mx_via("Example.COM.", {server.server()}, SHORT_WAIT), Names{});
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  const auto expected = build_mx_query("Example.COM", id_of(got[0]));
  // The expected bytes are rebuilt with the id the server saw, since lookup_mx_via picks its own
  // id.
  EXPECT_EQ(got[0], expected);
}

TEST(LookupMx, AsksAtMostThreeServers) {
  std::vector<std::unique_ptr<FakeDnsServer>> servers;
  std::vector<DnsServer> list;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<FakeDnsServer>(
        i < 3 ? answering([](uint16_t id) { return response(id, {}, 2); })
              : answering([](uint16_t id) { return response(id, {mx(1, wire_name("fourth.se"))}); })));
    ASSERT_TRUE(servers.back()->ok());
    list.push_back(servers.back()->server());
  }
  EXPECT_EQ(lookup_mx_via("example.com", list, SHORT_WAIT), Names{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(servers[i]->queries(), 1) << i;
  EXPECT_EQ(servers[3]->queries(), 0);
}

TEST(LookupMx, UnusableDomainOrNoServersSendsNothing) {
  FakeDnsServer server(answering([](uint16_t id) { return response(id, {mx(1, wire_name("x.se"))}); }));
  ASSERT_TRUE(server.ok());
  for (const std::string& bad : std::vector<std::string>{"a..se", std::string(64, 'a') + ".se", "", "."}) {
    // Each of these names fails query building, so no datagram is sent. queries() staying at 0
    // confirms this.
    EXPECT_EQ(lookup_mx_via(bad, {server.server(), server.server()}, SHORT_WAIT), Names{}) << bad;
  }
  EXPECT_EQ(server.queries(), 0);
  // An empty server list gives an empty result.
  EXPECT_EQ(lookup_mx_via("example.com", {}, SHORT_WAIT), Names{});
}

TEST(LookupMx, UnparsableOrUnreachableServerIsSkipped) {
  FakeDnsServer good(answering([](uint16_t id) { return response(id, {mx(1, wire_name("ok.se"))}); }));
  ASSERT_TRUE(good.ok());
  // A port on which nothing listens answers with "port unreachable": no waiting needed.
  const std::vector<DnsServer> list = {{"not-an-address", 53}, {"127.0.0.1", unused_udp_port()}, good.server()};
  EXPECT_EQ(lookup_mx_via("example.com", list, SHORT_WAIT), Names{"ok.se"});
}

TEST(LookupMx, WorksOverIpv6) {
  FakeDnsServer server(answering([](uint16_t id) { return response(id, {mx(1, wire_name("v6.example"))}); }),
                       "::1");
  // Binding to ::1 fails where there is no IPv6 loopback, and the test is then skipped.
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(lookup_mx_via("example.com", {server.server()}, SHORT_WAIT), Names{"v6.example"});
}

// --- the configured servers ------------------------------------------------------------------

TEST(ResolvConf, NameserverLinesInOrderAtMostEight) {
  test::TempDir dir;
  const auto path = (dir / "resolv.conf").string();
  // By the expected list, a line counts only when it starts with "nameserver" followed by a space
  // or tab. Text after the address is ignored, a zone suffix such as %lo is kept, and commented,
  // misspelled, indented or unparsable lines are left out.
  std::string text =
      "# generated\n"
      "search example.com\n"
      "nameserver 192.0.2.1\n"
      "; nameserver 192.0.2.99\n"
      "nameserver\t2001:db8::1  # trailing\n"
      "nameserver not.an.address\n"
      "nameservers 192.0.2.98\n"
      "  nameserver 192.0.2.97\n"
      "nameserver fe80::1%lo\n"
      "options edns0\n";
  for (int i = 2; i < 10; ++i) text += "nameserver 192.0.2." + std::to_string(i) + "\n";
  test::write_file(path, text);
  // The port argument is applied to every server read from the file.
  const auto servers = dns_servers_from_resolv_conf(path, 5353);
  const std::vector<DnsServer> expected = {
      {"192.0.2.1", 5353}, {"2001:db8::1", 5353}, {"fe80::1%lo", 5353}, {"192.0.2.2", 5353},
      {"192.0.2.3", 5353}, {"192.0.2.4", 5353},   {"192.0.2.5", 5353},  {"192.0.2.6", 5353},
  };
  EXPECT_EQ(servers, expected);
  // A file that cannot be read gives no servers.
  EXPECT_TRUE(dns_servers_from_resolv_conf((dir / "missing").string()).empty());
}

TEST(ResolvConf, LookupThroughConfiguredServers) {
  test::TempDir dir;
  FakeDnsServer answering_server(answering([](uint16_t id) {
    return response(id, {mx(10, wire_name("mx2.example.com")), mx(5, wire_name("mx1.example.com"))});
  }));
  ASSERT_TRUE(answering_server.ok());
  const auto path = (dir / "resolv.conf").string();
  test::write_file(path, "nameserver 127.0.0.1\n");
  // The fake's ephemeral port stands in for the port given with each configured server.
  auto servers = dns_servers_from_resolv_conf(path, answering_server.port());
  ASSERT_EQ(servers.size(), 1u);
  // The result comes back sorted by preference (5 before 10) from a single query.
  EXPECT_EQ(lookup_mx_via("example.com", servers, SHORT_WAIT), (Names{"mx1.example.com", "mx2.example.com"}));
  EXPECT_EQ(answering_server.queries(), 1);
}

}  // namespace
}  // namespace ormel
