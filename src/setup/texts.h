/*
 * Messages are inline constexpr C strings, one definition shared by every file that includes them.
 * normalize_servers returns the three missing-field ones, and explain_unreachable_server fills the
 * two placeholder messages with the host, one of the two direction words and, for the port
 * message, the port.
 */
#pragma once
// Texts of account setup the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* IMAP_HOST_MISSING_MESSAGE =
    "Skriv namnet på servern för inkommande e-post.";
inline constexpr const char* SMTP_HOST_MISSING_MESSAGE =
    "Skriv namnet på servern för utgående e-post.";
// The ports named here, 993 and 465, are the ones default_servers falls back to.
inline constexpr const char* PORT_MISSING_MESSAGE =
    "Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående).";
// test_login passes INCOMING_WORD as direction for the IMAP server and OUTGOING_WORD for SMTP.
inline constexpr const char* INCOMING_WORD = "inkommande";
inline constexpr const char* OUTGOING_WORD = "utgående";
inline constexpr const char* NAME_MISSING_MESSAGE = "Skriv ditt namn.";
inline constexpr const char* SIGNATURE_TOO_LONG_MESSAGE =
    "Signaturen är för lång (högst 1000 tecken).";
inline constexpr const char* MANAGED_SERVERS_MESSAGE =
    "Inställningarna för det här kontot sköts av Ormel.";
inline constexpr const char* NEW_PASSWORD_MISSING_MESSAGE = "Skriv det nya lösenordet.";
inline constexpr const char* ADD_NAME_MISSING_MESSAGE =
    "Skriv ditt namn. Det visas för dem som får dina mejl.";
inline constexpr const char* BAD_ADDRESS_MESSAGE = "E-postadressen ser inte rätt ut.";
inline constexpr const char* ADD_PASSWORD_MISSING_MESSAGE = "Skriv lösenordet.";
inline constexpr const char* ACCOUNT_EXISTS_MESSAGE = "Det här kontot finns redan.";
// {} the host, {} INCOMING_WORD or OUTGOING_WORD, {} the port.
inline constexpr const char* PORT_NOT_ANSWERING_MESSAGE =
    "Servern ”{}” för {} e-post svarar inte på port {}. Kontrollera portnumret.";
// {} the host, {} INCOMING_WORD or OUTGOING_WORD.
inline constexpr const char* HOST_NOT_FOUND_MESSAGE =
    "Servern ”{}” för {} e-post finns inte. Kontrollera stavningen.";

}  // namespace ormel
