#pragma once
// Server settings of an account that has no built-in provider: what the user typed, cleaned;
// what guessing found; and the login tests that prove them before anything is stored.
//
// Every step that reaches the network goes through a SetupNetwork, so the rules of this file
// and of adding and changing accounts can be exercised without servers. The program always
// passes system_network().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account.h"
#include "core/error.h"
#include "util/json.h"
#include "setup/texts.h"

namespace ormel {

// Server settings typed by the user or guessed. Field order is the key order of its JSON form.
struct Servers {
  std::string imap_host;
  uint16_t imap_port = 0;
  std::string smtp_host;
  uint16_t smtp_port = 0;
  std::string username;  // login name when it differs from the address; empty otherwise

  bool operator==(const Servers&) const = default;
};

// One server to try: a host name and a port.
struct Candidate {
  std::string host;
  uint16_t port = 0;

  bool operator==(const Candidate&) const = default;
};

// What a guessing run found for each protocol.
struct ServerGuess {
  std::optional<Candidate> imap;
  std::optional<Candidate> smtp;
};

// The network as account setup sees it. Each member blocks for its whole exchange.
struct SetupNetwork {
  // Opens an IMAP session for the account's server and login, says LOGOUT (its answer and
  // any error of it ignored) and closes it. The error of opening, as open_imap_session gives it.
  std::function<Status(const Account&, const std::string& password)> imap_login;
  // test_smtp_login.
  std::function<Status(const Account&, const std::string& password)> smtp_login;
  // Whether the system's name resolution turns (host, port) into at least one address.
  std::function<bool(const std::string& host, uint16_t port)> resolves;
  // Host names of the domain's mail exchangers, best first (lookup_mx).
  std::function<std::vector<std::string>(const std::string& domain)> mx_hosts;
};

// The real servers, the system's resolver and DNS.
const SetupNetwork& system_network();

// A typed host cleaned: white space around it, a scheme ("…://"), a path, a port number and
// dots at the end go; A to Z become lower case.
std::string normalize_host(std::string_view typed);

// Both hosts through normalize_host, username trimmed; then the first of: empty IMAP host,
// empty SMTP host, a port of 0, as kind "input".
Result<Servers> normalize_servers(Servers servers);

// Copies the four server fields into the account; `username` only when it is not empty and
// differs (ignoring the case of A to Z) from the account's email, else the empty text.
void apply_servers(const Servers& servers, Account& account);

// The guess's servers, and "imap."/"smtp." + domain on 993/465 where it found none.
Servers default_servers(const ServerGuess& guess, std::string_view domain);

// {"imap_host","imap_port","smtp_host","smtp_port","username"} in that order.
Json servers_json(const Servers& servers);

// A Servers argument as the command surface read it (checked already): an object whose
// "username" may be missing, or an array of its four or five values in field order.
Servers servers_from_args(const Json& value);

// Every candidate equal (host byte for byte, port) to an earlier one is dropped.
std::vector<Candidate> dedup_candidates(std::vector<Candidate> candidates);

// The decision over the probes of one protocol, outcomes in candidate order.
struct ProbePick {
  enum Kind { None, Found, Refused };
  Kind kind = None;
  Candidate found;         // Found
  CommandError refusal;    // Refused: the first "auth" error, unchanged
};
// The first success in candidate order (not finishing order); else the first "auth" error;
// else none (other errors are dropped).
ProbePick pick_probe_result(const std::vector<Candidate>& candidates,
                            const std::vector<Status>& outcomes);

// The bodies of the probe threads: an IMAP login with LOGOUT, or the SMTP login test.
Status probe_imap_candidate(const Account& account, const std::string& password,
                            const SetupNetwork& net);
Status probe_smtp_candidate(const Account& account, const std::string& password,
                            const SetupNetwork& net);

// The candidates of guess_servers, before any resolution filter.
std::vector<Candidate> imap_candidates(std::string_view domain);
std::vector<Candidate> smtp_candidates(std::string_view domain,
                                       const std::optional<Candidate>& imap_found);

// Tries the usual servers of the address's domain with the whole address as login, each
// protocol's candidates in parallel. A refused login ends the guessing with that error; a
// protocol for which nothing let the user in is none in the result. `account` is the one being
// added (provider "custom", no servers, no username); `password` is already cleaned.
Result<ServerGuess> guess_servers(const Account& account, const std::string& password,
                                  const SetupNetwork& net = system_network());

// Logs in on the account's IMAP server (then LOGOUT) and on its SMTP server. An unreachable
// server is explained by explain_unreachable_server; every other error passes unchanged.
Status test_login(const Account& account, const std::string& password,
                  const SetupNetwork& net = system_network());

// Why a server could not be reached, in words the user can act on: the port (the name
// resolves), the name (other names resolve), or the computer's connection ("offline").
CommandError explain_unreachable_server(const std::string& host, uint16_t port,
                                        const std::string& direction,
                                        const SetupNetwork& net = system_network());

}  // namespace ormel
