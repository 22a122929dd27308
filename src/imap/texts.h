#pragma once
// Texts of the IMAP client the user can see: its words for an error that is not the server's
// own reply (which the error keeps as the server wrote it), shown inside the sync's texts.

namespace ormel {

inline constexpr const char* IMAP_TOO_MUCH_DATA_CAUSE = "e-postservern skickade mer data än tillåtet";
inline constexpr const char* IMAP_BAD_LITERAL_CAUSE = "e-postservern angav en felaktig längd för sina data";
inline constexpr const char* IMAP_UNREADABLE_REPLY_CAUSE = "svaret från e-postservern gick inte att förstå";
inline constexpr const char* IMAP_LINE_TOO_LONG_CAUSE = "e-postservern skickade en för lång rad";
inline constexpr const char* IMAP_UNASKED_CONTINUATION_CAUSE =
    "e-postservern bad om data som kommandot inte har";
inline constexpr const char* IMAP_APPEND_NOT_TAKEN_CAUSE =
    "e-postservern tog inte emot mejlet fast den sa att det gick bra";
inline constexpr const char* IMAP_SPOOL_UNREADABLE_CAUSE =
    "mejlet kunde inte läsas från sin tillfälliga fil";
inline constexpr const char* IMAP_UNSENDABLE_TEXT_CAUSE =
    "en text med en radbrytning eller ett nolltecken går inte att skicka till e-postservern";

}  // namespace ormel
