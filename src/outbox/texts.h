#pragma once
// Texts of sending the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* SMTP_LOGIN_MESSAGE =
    "Inloggningen för att skicka mejl misslyckades. Lösenordet kan ha ändrats.";
inline constexpr const char* INVALID_SENDER_MESSAGE = "Ogiltig avsändaradress.";
inline constexpr const char* NO_RECIPIENTS_MESSAGE = "Mejlet saknar mottagare.";
// {} the server's reply.
inline constexpr const char* SEND_REFUSED_MESSAGE = "Mejlet kunde inte skickas. Servern svarade: {}";
// The server had every byte of the message and gave no proper reply to it: it may have it or
// not. {} the technical cause.
inline constexpr const char* IN_DOUBT_MESSAGE =
    "Det är oklart om mejlet kom fram: hela mejlet skickades, men e-postservern bekräftade "
    "aldrig att den tog emot det ({}). Skickar du det igen kan mottagaren få det två gånger.";
// Why no proper reply to the message's end came: the {} of IN_DOUBT_MESSAGE.
inline constexpr const char* IN_DOUBT_NO_REPLY_CAUSE = "inget svar kom";
inline constexpr const char* IN_DOUBT_STALLED_CAUSE = "anslutningen stannade upp";
inline constexpr const char* IN_DOUBT_CLOSED_CAUSE = "e-postservern stängde anslutningen";
inline constexpr const char* IN_DOUBT_BROKEN_CAUSE = "anslutningen bröts";
inline constexpr const char* IN_DOUBT_UNREADABLE_CAUSE =
    "svaret från e-postservern gick inte att förstå";
// The server announced the largest mail it takes, and this one is larger: said before any of it
// is sent. {} the server's limit, {} the mail's size, both in MB.
inline constexpr const char* LARGER_THAN_SERVER_TAKES_MESSAGE =
    "Mejlet är för stort för e-postservern: den tar emot mejl på högst {} MB, och det här mejlet "
    "är {} MB (bilagor tar ungefär en tredjedel mer plats när de skickas). Ta bort någon bilaga "
    "och försök igen.";
inline constexpr const char* TLS_NAME_UNUSABLE_MESSAGE =
    "TLS-fel: the server name cannot be used for TLS";
inline constexpr const char* NO_DRAFTS_FOLDER_MESSAGE = "Det finns ingen mapp för utkast.";
// A delivered message whose copy the server would not take in Sent; {} the subject.
inline constexpr const char* SENT_COPY_FAILED_MESSAGE =
    "Mejlet ”{}” har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av det i "
    "mappen Skickat.";
inline constexpr const char* SENT_COPY_FAILED_NO_SUBJECT_MESSAGE =
    "Ett mejl utan ämne har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av "
    "det i mappen Skickat.";

}  // namespace ormel
