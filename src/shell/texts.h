#pragma once
// Texts of the window the user can see (on standard error, when there is no window to show
// them in). Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel::shell {

// {} the cause.
inline constexpr const char* START_FAILED_TEXT = "kunde inte starta programmet: {}";
inline constexpr const char* NO_DISPLAY_CAUSE = "ingen skärm att visa fönstret på";
inline constexpr const char* ALREADY_RUNNING_TEXT = "Ormel körs redan.";
// The window a start shows at once while the copy before it ends (its window closed, what the
// user did last still on its way to the servers); it becomes the program's window when that
// copy has ended.
inline constexpr const char* FINISHING_HEADING = "Ett ögonblick …";
inline constexpr const char* FINISHING_TEXT =
    "Ormel skickar klart det som var på väg när du stängde programmet. Fönstret öppnas om en "
    "liten stund. Du behöver inte göra något.";
// On paper, at the bottom right of every sheet: {} the sheet's number, {} how many there are.
inline constexpr const char* PAGE_NUMBER_TEXT = "Sida {} av {}";
// {} the cause.
inline constexpr const char* QUIT_FAILED_TEXT = "kunde inte avsluta programmet: {}";

}  // namespace ormel::shell
