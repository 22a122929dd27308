#pragma once
// Texts of the local store the user can see: the storage error and its causes.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

// The storage error; {} is the cause (SQLite's own text, or one of the causes below).
inline constexpr const char* STORAGE_ERROR_MESSAGE = "Internt fel i den lokala lagringen ({}).";
inline constexpr const char* UNKNOWN_DATABASE_ERROR_CAUSE = "okänt fel i databasen";
inline constexpr const char* NO_ROW_CAUSE = "ingen rad";
// {} the column's number.
inline constexpr const char* UNEXPECTED_COLUMN_TYPE_CAUSE = "kolumn {} har en oväntad typ";
// {} the value, {} the column's number.
inline constexpr const char* NOT_A_UID_CAUSE = "värdet {} i kolumn {} är inget UID";
// A large value copied in from its temporary file could not be read whole.
inline constexpr const char* SPOOL_UNREADABLE_CAUSE = "den tillfälliga filen kunde inte läsas";

// A message whose end was on its way to the server when the program ended: the server may have
// taken it or not.
inline constexpr const char* SEND_IN_DOUBT_AT_START_MESSAGE =
    "Det är oklart om mejlet kom fram: Ormel stängdes medan e-postservern tog emot det. Skickar "
    "du det igen kan mottagaren få det två gånger.";

// A message a version before this one had begun to send and never heard the server's word on
// (it was being sent when that version ended, or its end got no reply): found at the first
// start of this version.
inline constexpr const char* OLDER_SEND_IN_DOUBT_MESSAGE =
    "Det är oklart om mejlet kom fram: den tidigare versionen av Ormel började skicka det men fick "
    "aldrig veta om e-postservern tog emot det. Skickar du det igen kan mottagaren få det två "
    "gånger.";

// The start found too little room on the disk to finish its tidying (an index, the rows the
// last process left); the program works all the same, and a later start goes on.
inline constexpr const char* NO_ROOM_TO_TIDY_MESSAGE =
    "Det finns nästan ingen plats kvar på datorns disk. Ormel fungerar som vanligt men kunde inte "
    "göra klart allt vid starten, och kan därför vara lite långsammare. Ta bort filer du inte "
    "behöver eller töm papperskorgen, och starta sedan om Ormel.";

// The start found no room on the disk for the change this version makes to the stored mail:
// the program shows what it has, and fetches and sends nothing until a start with room.
inline constexpr const char* NO_ROOM_TO_UPGRADE_MESSAGE =
    "Det finns ingen plats kvar på datorns disk, så Ormel kunde inte göra klart uppdateringen av "
    "dina sparade mejl. Inga mejl hämtas eller skickas förrän det finns plats. Ta bort filer du "
    "inte behöver eller töm papperskorgen, och starta sedan om Ormel.";

}  // namespace ormel
