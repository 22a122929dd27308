#pragma once
// Texts of sending the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* SMTP_LOGIN_MESSAGE =
    "Inloggningen för att skicka mejl misslyckades. Lösenordet kan ha ändrats.";
inline constexpr const char* INVALID_SENDER_MESSAGE = "Ogiltig avsändaradress.";
inline constexpr const char* NO_RECIPIENTS_MESSAGE = "Mejlet saknar mottagare.";
// {} the server's reply in its own words, quoted (”550 5.1.1 No such user”).
inline constexpr const char* SEND_REFUSED_MESSAGE = "Mejlet kunde inte skickas. Servern svarade: {}";
// The server asked to come back later, and the mail is sent again by itself in a minute. {} its
// reply, quoted.
inline constexpr const char* SEND_DEFERRED_MESSAGE =
    "E-postservern kan inte ta emot mejlet just nu och bad Ormel försöka igen senare. Ormel "
    "skickar det automatiskt om en minut. Servern svarade: {}";
// The mail's account is not in the list of accounts, and no removal of it is on record (the
// accounts file could not be read, or is missing): the mail waits, and goes once it is listed.
inline constexpr const char* SEND_ACCOUNT_UNLISTED_MESSAGE =
    "Mejlet väntar: Ormel hittar inte kontot i sin lista över konton just nu. Det skickas "
    "automatiskt när kontot finns med igen.";
// A reply that makes no sense where it came; {} the reply, quoted.
inline constexpr const char* SEND_UNEXPECTED_REPLY_MESSAGE =
    "Mejlet kunde inte skickas. E-postservern gav ett svar som Ormel inte väntade sig: {}";
inline constexpr const char* SEND_UNREADABLE_REPLY_MESSAGE =
    "Mejlet kunde inte skickas. Svaret från e-postservern gick inte att förstå.";
inline constexpr const char* SEND_NO_LOGIN_MECHANISM_MESSAGE =
    "Mejlet kunde inte skickas. E-postservern erbjuder inget sätt att logga in som Ormel kan "
    "använda.";
// The account's details or the mail's addresses hold characters a command cannot carry.
inline constexpr const char* SEND_CANNOT_BE_SAID_MESSAGE =
    "Mejlet kunde inte skickas. Kontots uppgifter eller mejlets adresser innehåller tecken som "
    "inte går att skicka till e-postservern.";
// The mail's data moved more slowly than a send needs: said at each try while Ormel tries again
// by itself, then once it has stopped. {} the mail's size in MB.
inline constexpr const char* TOO_SLOW_RETRY_MESSAGE =
    "Anslutningen är för långsam för det här mejlet ({} MB) just nu. Ormel försöker igen om en "
    "stund.";
inline constexpr const char* TOO_SLOW_MESSAGE =
    "Mejlet kunde inte skickas. Anslutningen är för långsam för det här mejlet ({} MB): Ormel "
    "har försökt flera gånger, och det gick för långsamt varje gång. Försök igen när "
    "anslutningen är snabbare, eller ta bort någon bilaga så att mejlet blir mindre.";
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
    "Namnet på servern för utgående e-post går inte att använda för en säker anslutning. Rätta "
    "serverns namn i kontots inställningar.";
inline constexpr const char* NO_DRAFTS_FOLDER_MESSAGE = "Det finns ingen mapp för utkast.";
// A delivered message whose copy the server would not take in Sent; {} the subject.
inline constexpr const char* SENT_COPY_FAILED_MESSAGE =
    "Mejlet ”{}” har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av det i "
    "mappen Skickat.";
inline constexpr const char* SENT_COPY_FAILED_NO_SUBJECT_MESSAGE =
    "Ett mejl utan ämne har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av "
    "det i mappen Skickat.";

}  // namespace ormel
