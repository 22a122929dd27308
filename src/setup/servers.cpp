/*
 * Cleans server settings typed by the user, moves them between Servers, Account and JSON, and
 * finds or proves servers by logging in through a SetupNetwork, whose members are the only network
 * access here. guess_servers builds IMAP candidates from the address's domain, probes them all at
 * once in run_probes and lets pick_probe_result choose. The SMTP candidates then add the IMAP host
 * it found, drop names that do not resolve, and go the same way. test_login tries IMAP before SMTP
 * and hands an offline error to explain_unreachable_server, which tells a dead port from an
 * unknown name from a missing connection by what resolves.
 */
#include "setup/servers.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "accounts/providers.h"
#include "dns/mx_lookup.h"
#include "sync/session.h"
#include "outbox/smtp_transport.h"
#include "util/utf8_text.h"
#include "setup/texts.h"

namespace ormel {
namespace {

// Success means the login went through; a failed open returns its error as is, and the answer to
// LOGOUT is thrown away.
Status real_imap_login(const Account& account, const std::string& password) {
  auto session = open_imap_session(account, password);
  if (!session.ok()) return session.take_error();
  // The login is what was tested; how the server takes its leave does not matter.
  (void)session->client.logout();
  return {};
}

bool real_resolves(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // The port goes in as the service text, and AF_UNSPEC lets either IPv4 or IPv6 addresses count;
  // any nonzero return, such as for an unknown name, gives false.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  const bool any = found != nullptr;
  ::freeaddrinfo(found);
  return any;
}

// An empty text counts as all digits, so normalize_host also drops a bare trailing colon:
// "mail.x.se:" becomes "mail.x.se".
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Runs one probe per candidate, each in its own thread with its own copy of the account, and
// gives the outcomes in candidate order once every thread has ended.
std::vector<Status> run_probes(
    const std::vector<Candidate>& candidates, const Account& account,
    const std::string& password, const SetupNetwork& net, bool smtp) {
  const CommandError abnormal = CommandError::offline(NO_CONNECTION_MESSAGE);
  // Every slot starts as the offline error, which pick_probe_result skips like any failure other
  // than auth, so a candidate whose thread never ran simply loses.
  std::vector<Status> outcomes(candidates.size(), Status(abnormal));
  std::vector<std::thread> threads;
  threads.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    Account probe = account;
    if (smtp) {
      probe.smtp_host = candidates[i].host;
      probe.smtp_port = candidates[i].port;
    } else {
      probe.imap_host = candidates[i].host;
      probe.imap_port = candidates[i].port;
    }
    // Each thread writes only its own slot i, so no element is shared; outcomes and net are held
    // by reference, which holds because every thread is joined before run_probes returns.
    auto body = [&outcomes, &net, i, smtp, abnormal, probe = std::move(probe),
                 password]() noexcept {
      // An exception of a probe is caught here, since leaving the noexcept body would end the
      // whole program; it becomes the offline error instead.
      try {
        outcomes[i] = smtp ? probe_smtp_candidate(probe, password, net)
                           : probe_imap_candidate(probe, password, net);
      } catch (...) {
        outcomes[i] = abnormal;
      }
    };
    try {
      threads.emplace_back(std::move(body));
    } catch (const std::exception&) {
      // No thread for this candidate: it counts as unreachable.
    }
  }
  // The outcomes are read only after every thread has ended, so the slowest candidate sets how
  // long this takes.
  for (auto& t : threads) t.join();
  return outcomes;
}

}  // namespace

const SetupNetwork& system_network() {
  static const SetupNetwork net{
      real_imap_login,
      [](const Account& account, const std::string& password) {
        return test_smtp_login(account, password);
      },
      real_resolves,
      [](const std::string& domain) { return lookup_mx(domain); },
  };
  return net;
}

std::string normalize_host(std::string_view typed) {
  std::string host = trim_white_space(typed);
  if (auto scheme = host.rfind("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (auto cut = host.find_first_of("/ "); cut != std::string::npos) host.erase(cut);
  if (auto colon = host.rfind(':'); colon != std::string::npos &&
                                    all_digits(std::string_view(host).substr(colon + 1)))
    host.erase(colon);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return ascii_lower(host);
}

Result<Servers> normalize_servers(Servers servers) {
  servers.imap_host = normalize_host(servers.imap_host);
  servers.smtp_host = normalize_host(servers.smtp_host);
  servers.username = trim_white_space(servers.username);
  // Hosts are checked before ports, so one error is reported at a time; a port of 0 is how
  // servers_from_args marks a missing or non-integer one.
  if (servers.imap_host.empty()) return CommandError::input(IMAP_HOST_MISSING_MESSAGE);
  if (servers.smtp_host.empty()) return CommandError::input(SMTP_HOST_MISSING_MESSAGE);
  if (servers.imap_port == 0 || servers.smtp_port == 0)
    return CommandError::input(PORT_MISSING_MESSAGE);
  return servers;
}

void apply_servers(const Servers& servers, Account& account) {
  account.imap_host = servers.imap_host;
  account.imap_port = servers.imap_port;
  account.smtp_host = servers.smtp_host;
  account.smtp_port = servers.smtp_port;
  // A username equal to the address, letter case aside, is stored as empty, just like an empty
  // one.
  const bool same_as_address = ascii_lower(servers.username) == ascii_lower(account.email);
  account.username = servers.username.empty() || same_as_address ? std::string() : servers.username;
}

Servers default_servers(const ServerGuess& guess, std::string_view domain) {
  Servers s;
  const Candidate imap = guess.imap.value_or(Candidate{"imap." + std::string(domain), 993});
  const Candidate smtp = guess.smtp.value_or(Candidate{"smtp." + std::string(domain), 465});
  s.imap_host = imap.host;
  s.imap_port = imap.port;
  s.smtp_host = smtp.host;
  s.smtp_port = smtp.port;
  return s;
}

Json servers_json(const Servers& servers) {
  Json j = Json::object();
  j["imap_host"] = servers.imap_host;
  j["imap_port"] = servers.imap_port;
  j["smtp_host"] = servers.smtp_host;
  j["smtp_port"] = servers.smtp_port;
  j["username"] = servers.username;
  return j;
}

Servers servers_from_args(const Json& value) {
  Servers s;
  // Text that is missing or not a string reads as empty; a port that is not an integer reads as 0,
  // which normalize_servers then refuses.
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  auto port = [](const Json& v) {
    return v.is_number_integer() ? static_cast<uint16_t>(v.get<uint64_t>()) : uint16_t{0};
  };
  if (value.is_array()) {
    if (value.size() > 0) s.imap_host = text(value[0]);
    if (value.size() > 1) s.imap_port = port(value[1]);
    if (value.size() > 2) s.smtp_host = text(value[2]);
    if (value.size() > 3) s.smtp_port = port(value[3]);
    if (value.size() > 4) s.username = text(value[4]);
    return s;
  }
  if (!value.is_object()) return s;
  if (auto it = value.find("imap_host"); it != value.end()) s.imap_host = text(*it);
  if (auto it = value.find("imap_port"); it != value.end()) s.imap_port = port(*it);
  if (auto it = value.find("smtp_host"); it != value.end()) s.smtp_host = text(*it);
  if (auto it = value.find("smtp_port"); it != value.end()) s.smtp_port = port(*it);
  if (auto it = value.find("username"); it != value.end()) s.username = text(*it);
  return s;
}

std::vector<Candidate> dedup_candidates(std::vector<Candidate> candidates) {
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    bool seen = false;
    // A linear scan over what is kept: the first of equal candidates stays in its place, and the
    // order of the rest is unchanged.
    for (const auto& k : kept) seen = seen || k == c;
    if (!seen) kept.push_back(std::move(c));
  }
  return kept;
}

ProbePick pick_probe_result(const std::vector<Candidate>& candidates,
                            const std::vector<Status>& outcomes) {
  const size_t n = std::min(candidates.size(), outcomes.size());
  // Two passes, so a success anywhere beats an earlier refusal: outcomes [auth, ok, offline] pick
  // Found with candidate 1.
  for (size_t i = 0; i < n; ++i)
    if (outcomes[i].ok()) return {ProbePick::Found, candidates[i], {}};
  for (size_t i = 0; i < n; ++i)
    if (outcomes[i].error().kind == ErrorKind::Auth) return {ProbePick::Refused, {}, outcomes[i].error()};
  return {};
}

Status probe_imap_candidate(const Account& account, const std::string& password,
                            const SetupNetwork& net) {
  return net.imap_login(account, password);
}

Status probe_smtp_candidate(const Account& account, const std::string& password,
                            const SetupNetwork& net) {
  return net.smtp_login(account, password);
}

std::vector<Candidate> imap_candidates(std::string_view domain) {
  const std::string d(domain);
  return dedup_candidates({{"imap." + d, 993}, {"mail." + d, 993}});
}

std::vector<Candidate> smtp_candidates(std::string_view domain,
                                       const std::optional<Candidate>& imap_found) {
  const std::string d(domain);
  std::vector<std::string> hosts = {"smtp." + d, "mail." + d, "send." + d};
  // With the IMAP server found at mail.<domain>, its host repeats the second name and
  // dedup_candidates drops its two pairs; any other found host adds two more, for up to eight
  // candidates.
  if (imap_found) hosts.push_back(imap_found->host);
  std::vector<Candidate> candidates;
  for (const auto& h : hosts) {
    candidates.push_back({h, 465});
    candidates.push_back({h, 587});
  }
  return dedup_candidates(std::move(candidates));
}

Result<ServerGuess> guess_servers(const Account& account, const std::string& password,
                                  const SetupNetwork& net) {
  const std::string domain = email_domain(account.email);
  ServerGuess guess;

  const auto imap = imap_candidates(domain);
  // Blocks until every IMAP probe has ended; the SMTP search starts only then, because its
  // candidates depend on the IMAP host found.
  const ProbePick imap_pick =
      pick_probe_result(imap, run_probes(imap, account, password, net, /*smtp=*/false));
  // The server exists and refused this login: no point in trying to send with it.
  if (imap_pick.kind == ProbePick::Refused) return imap_pick.refusal;
  if (imap_pick.kind == ProbePick::Found) guess.imap = imap_pick.found;

  // Names that do not resolve are dropped before any thread waits on them.
  std::vector<Candidate> smtp;
  // The resolution checks run one after another on this thread, before any probe thread starts.
  for (auto& c : smtp_candidates(domain, guess.imap))
    if (net.resolves(c.host, c.port)) smtp.push_back(std::move(c));
  if (!smtp.empty()) {
    const ProbePick smtp_pick =
        pick_probe_result(smtp, run_probes(smtp, account, password, net, /*smtp=*/true));
    if (smtp_pick.kind == ProbePick::Refused) return smtp_pick.refusal;
    if (smtp_pick.kind == ProbePick::Found) guess.smtp = smtp_pick.found;
  }
  return guess;
}

Status test_login(const Account& account, const std::string& password, const SetupNetwork& net) {
  // SMTP is tried only after IMAP logs in; of the errors, only the offline kind is put into other
  // words.
  if (Status imap = net.imap_login(account, password); !imap.ok()) {
    if (imap.error().kind == ErrorKind::Offline)
      return explain_unreachable_server(account.imap_host, account.imap_port, INCOMING_WORD, net);
    return imap;
  }
  if (Status smtp = net.smtp_login(account, password); !smtp.ok()) {
    if (smtp.error().kind == ErrorKind::Offline)
      return explain_unreachable_server(account.smtp_host, account.smtp_port, OUTGOING_WORD, net);
    return smtp;
  }
  return {};
}

CommandError explain_unreachable_server(const std::string& host, uint16_t port,
                                        const std::string& direction, const SetupNetwork& net) {
  if (net.resolves(host, port))
    return CommandError::input(
        fill_text(PORT_NOT_ANSWERING_MESSAGE, {host, direction, std::to_string(port)}));
  // A name every working resolver knows tells a misspelt host from a computer without DNS.
  const ProviderPreset* reference = preset_by_key("telia");
  // The reference is a built-in provider's IMAP host on 993; if that preset is missing or its name
  // does not resolve either, the computer is taken to be offline.
  if (reference && net.resolves(std::string(reference->imap_host), 993))
    return CommandError::input(fill_text(HOST_NOT_FOUND_MESSAGE, {host, direction}));
  return CommandError::offline(NO_CONNECTION_MESSAGE);
}

}  // namespace ormel
