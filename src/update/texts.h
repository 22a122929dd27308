#pragma once
// Texts of the updater the user can see (the page shows its own texts instead, but the
// commands' messages are finished sentences all the same).
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

// {} what could not be set up.
inline constexpr const char* UPDATE_SETUP_FAILED_MESSAGE =
    "Uppdateringskontrollen kunde inte starta ({}).";
inline constexpr const char* NO_UPDATE_MESSAGE = "Ingen uppdatering hittades.";
// {} the cause: network, HTTP status, time-out, signature.
inline constexpr const char* UPDATE_DOWNLOAD_FAILED_MESSAGE =
    "Uppdateringen kunde inte hämtas ({}).";
// {} why the new program could not be put in place or started.
inline constexpr const char* UPDATE_INSTALL_FAILED_MESSAGE =
    "Uppdateringen kunde inte installeras ({}).";

}  // namespace ormel
