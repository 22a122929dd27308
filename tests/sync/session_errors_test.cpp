// How errors of the IMAP client and of the TLS layer become what the user is told.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sync/session.h"
#include "print_error.h"

namespace ormel {
namespace {

// The fixed start of the secure-connection message for this host. The tests add the error's
// display text and a closing ")" to it.
const std::string SECURE_PREFIX =
    "Ormel kunde inte upprätta en säker anslutning till e-postservern imap.example.se, så Ormel "
    "avbröt för att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med "
    "datorn. (Teknisk orsak: ";

// Pins both user messages byte for byte, so that any change to their wording fails here.
TEST(SessionMessages, ExactTexts) {
  EXPECT_STREQ(NO_CONNECTION_MESSAGE,
               "Det går inte att nå e-postservern just nu. Kontrollera att datorn är ansluten "
               "till internet.");
  EXPECT_STREQ(LOGIN_REFUSED_MESSAGE,
               "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.");
}

// Each of the eleven kind names counts whether it stands alone or sits inside a diagnostic such as
// "Os { kind: TimedOut }". Other casing, spaced spellings, the empty text and non-network kinds
// such as Tls, HostNotFound and Other do not count.
TEST(IsNetworkErrorText, NamesTheElevenKindsCaseSensitively) {
  for (const char* name :
       {"ConnectionReset", "ConnectionAborted", "ConnectionRefused", "TimedOut", "UnexpectedEof",
        "BrokenPipe", "NotConnected", "WouldBlock", "NetworkUnreachable", "HostUnreachable",
        "NetworkDown"}) {
    EXPECT_TRUE(is_network_error_text(name)) << name;
    EXPECT_TRUE(is_network_error_text(std::string("Os { kind: ") + name + " }")) << name;
  }
  for (const char* text :
       {"", "connection reset by peer", "timedout", "Timed out", "CONNECTIONRESET",
        "certificate verify failed (self-signed certificate)", "Custom { kind: Tls }",
        "Custom { kind: HostNotFound }", "Custom { kind: Other }"}) {
    EXPECT_FALSE(is_network_error_text(text)) << text;
  }
}

TEST(ClassifyConnectionError, NetworkKindsAreOfflineTheRestRefusesTheConnection) {
  const std::string host = "imap.example.se";
  struct Case {
    NetError error;
    std::string kind;
  };
  // EAGAIN becomes TimedOut by default (a receive timeout) and WouldBlock when the second argument
  // is false, and both are offline. TLS, name-lookup and permission failures get the secure
  // message, unless their text names a network kind, as in the last case.
  const std::vector<Case> cases = {
      {NetError::from_errno(ECONNRESET), "offline"},
      {NetError::from_errno(ECONNABORTED), "offline"},
      {NetError::from_errno(ECONNREFUSED), "offline"},
      {NetError::from_errno(ETIMEDOUT), "offline"},
      {NetError::from_errno(EAGAIN), "offline"},         // a receive timeout
      {NetError::from_errno(EAGAIN, false), "offline"},  // would block
      {NetError::from_errno(EPIPE), "offline"},
      {NetError::from_errno(ENOTCONN), "offline"},
      {NetError::from_errno(ENETUNREACH), "offline"},
      {NetError::from_errno(EHOSTUNREACH), "offline"},
      {NetError::from_errno(ENETDOWN), "offline"},
      {NetError::custom(NetErrorKind::UnexpectedEof, "the server closed the connection"), "offline"},
      {NetError::custom(NetErrorKind::TimedOut, "connection timed out"), "offline"},
      {NetError::custom(NetErrorKind::Tls, "certificate verify failed (self-signed certificate)"),
       "other"},
      {NetError::custom(NetErrorKind::Tls, "unsupported protocol"), "other"},
      {NetError::custom(NetErrorKind::HostNotFound, "Name or service not known"), "other"},
      {NetError::from_errno(EACCES), "other"},
      // A TLS text that itself names a network kind counts as offline.
      {NetError::custom(NetErrorKind::Tls, "handshake: TimedOut"), "offline"},
  };
  for (const Case& c : cases) {
    // The diagnostic includes the kind, so a failing case can be told apart even when two display
    // texts look alike.
    SCOPED_TRACE(c.error.diagnostic());
    CommandError e = classify_connection_error(host, c.error);
    EXPECT_EQ(error_kind_text(e.kind), c.kind);
    if (c.kind == "offline") {
      EXPECT_EQ(e.message, NO_CONNECTION_MESSAGE);
    } else {
      // For example, the self-signed case expects the prefix followed by "certificate verify
      // failed (self-signed certificate))".
      EXPECT_EQ(e.message, SECURE_PREFIX + c.error.display() + ")");
    }
  }
}

// For errno 104 the diagnostic lists the code, the kind and the system message, and the display is
// that message plus "(os error 104)". For a custom error the diagnostic escapes the quotes and the
// display shows the raw text. Unmapped errnos such as EINVAL become Other.
TEST(NetError, DiagnosticNamesTheKindAndDisplayIsShort) {
  NetError reset = NetError::from_errno(ECONNRESET);
  EXPECT_EQ(reset.kind, NetErrorKind::ConnectionReset);
  EXPECT_EQ(reset.diagnostic(),
            "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }");
  EXPECT_EQ(reset.display(), "Connection reset by peer (os error 104)");
  NetError tls = NetError::custom(NetErrorKind::Tls, "bad \"cert\"");
  EXPECT_EQ(tls.diagnostic(), "Custom { kind: Tls, error: \"bad \\\"cert\\\"\" }");
  EXPECT_EQ(tls.display(), "bad \"cert\"");
  EXPECT_EQ(NetError::from_errno(EAGAIN).kind, NetErrorKind::TimedOut);
  EXPECT_EQ(NetError::from_errno(EAGAIN, false).kind, NetErrorKind::WouldBlock);
  EXPECT_EQ(NetError::from_errno(EINVAL).kind, NetErrorKind::Other);
}

// Builds an ImapError of the given kind and text, with the network error under it when there is
// one.
ImapError imap_error(ImapErrorKind kind, std::string text,
                     std::optional<NetError> net = std::nullopt) {
  ImapError e;
  e.kind = kind;
  e.text = std::move(text);
  e.net = std::move(net);
  return e;
}

// Each error goes through three mappings. Every transport or TLS failure is offline for the
// general and login mappings. Only the STARTTLS mapping turns a certificate failure into the
// secure message. NO and BAD become a refused login only during login. Any failure answering
// STARTTLS is offline.
TEST(MapImapError, ConnectionFailuresAreOfflineEverythingElseIsAServerError) {
  const NetError reset = NetError::from_errno(ECONNRESET);
  const NetError cert = NetError::custom(NetErrorKind::Tls, "certificate verify failed");
  struct Case {
    ImapError error;
    CommandError imap;      // map_imap_error
    CommandError login;     // map_login_error
    CommandError starttls;  // map_starttls_error
  };
  const CommandError offline = CommandError::offline(NO_CONNECTION_MESSAGE);
  // For example, "NO nope" becomes the server-error sentence with "(NO nope)." at its end.
  auto server = [](const std::string& t) {
    return CommandError::other("E-postservern svarade med ett fel (" + t + ").");
  };
  const CommandError refused_login = CommandError::auth(LOGIN_REFUSED_MESSAGE);
  const CommandError secure =
      CommandError::other(SECURE_PREFIX + "certificate verify failed)");
  const std::vector<Case> cases = {
      {imap_error(ImapErrorKind::Io, "connection error", reset), offline, offline, offline},
      {imap_error(ImapErrorKind::ConnectionLost, "closed",
                  NetError::custom(NetErrorKind::UnexpectedEof, "closed")),
       offline, offline, offline},
      {imap_error(ImapErrorKind::TlsHandshake, "handshake", cert), offline, offline, secure},
      {imap_error(ImapErrorKind::TlsHandshake, "handshake", reset), offline, offline, offline},
      {imap_error(ImapErrorKind::Tls, "tls", cert), offline, offline, secure},
      {imap_error(ImapErrorKind::No, "NO nope"), server("NO nope"), refused_login, offline},
      {imap_error(ImapErrorKind::Bad, "BAD what"), server("BAD what"), refused_login, offline},
      {imap_error(ImapErrorKind::Parse, "unreadable"), server("unreadable"), server("unreadable"),
       offline},
      {imap_error(ImapErrorKind::RefusedArgument, "refused"), server("refused"),
       server("refused"), offline},
      {imap_error(ImapErrorKind::Append, "append"), server("append"), server("append"), offline},
      {imap_error(ImapErrorKind::Other, "other"), server("other"), server("other"), offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(map_imap_error(c.error), c.imap);
    EXPECT_EQ(map_login_error(c.error), c.login);
    EXPECT_EQ(map_starttls_error("imap.example.se", c.error), c.starttls);
  }
}

// During the TLS handshake, would-block and reset are offline, while a certificate failure gets
// the secure message for the host.
TEST(MapTlsHandshakeError, WouldBlockIsOfflineElseClassified) {
  const std::string host = "imap.example.se";
  EXPECT_EQ(map_tls_handshake_error(host, NetError::from_errno(EWOULDBLOCK, false)).kind,
            ErrorKind::Offline);
  EXPECT_EQ(map_tls_handshake_error(host, NetError::from_errno(ECONNRESET)).kind, ErrorKind::Offline);
  CommandError e = map_tls_handshake_error(
      host, NetError::custom(NetErrorKind::Tls, "certificate verify failed"));
  EXPECT_EQ(e, CommandError::other(SECURE_PREFIX + "certificate verify failed)"));
}

// UIDs are written in decimal and joined with commas in the order given. Duplicates are kept,
// nothing is sorted, and the full 32-bit range is printed as is.
TEST(FormatUidSet, DecimalJoinedByCommaInGivenOrder) {
  EXPECT_EQ(format_uid_set({42}), "42");
  EXPECT_EQ(format_uid_set({12, 7, 12}), "12,7,12");
  EXPECT_EQ(format_uid_set({1, 4294967295u}), "1,4294967295");
}

}  // namespace
}  // namespace ormel
