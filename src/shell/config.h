#pragma once
// The window's fixed configuration: everything the shell is told at start is decided when
// the program is built. No settings file, no option but "--autostart".
#include <string>
#include <string_view>

namespace ormel::shell {

inline constexpr const char* PRODUCT_NAME = "Ormel";
inline constexpr const char* APP_VERSION = "1.0.18";
inline constexpr const char* APP_ID = "se.ormel.mail";  // also names the credential service
// The name on the session bus of a start that waits for an ending copy (and shows that it does).
inline constexpr const char* WAITING_APP_ID = "se.ormel.mail.Waiting";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr int WINDOW_WIDTH = 1320;
inline constexpr int WINDOW_HEIGHT = 860;
inline constexpr int WINDOW_MIN_WIDTH = 1000;
inline constexpr int WINDOW_MIN_HEIGHT = 620;

// The page's background (--bg of style.css). The window and the view are given it from the
// start, so nothing else shows before the page has painted.
inline constexpr const char* PAGE_BACKGROUND = "#f6f1e9";
// The page's text colour (--text of style.css), for the few words the window shows itself.
inline constexpr const char* PAGE_TEXT_COLOUR = "#24201c";

// The page's private origin: a custom scheme registered as secure.
inline constexpr const char* APP_SCHEME = "ormel";
inline constexpr const char* APP_ORIGIN = "ormel://app";
inline constexpr const char* START_PAGE = "ormel://app/index.html";
// The page loaded again after its web process ended (a crash): it starts as usual and says
// that the mail it was showing could not be shown.
inline constexpr const char* RECOVERED_PAGE = "ormel://app/index.html#recovered";

// The launch argument of a start at login (compared exactly).
inline constexpr const char* AUTOSTART_ARG = "--autostart";

// Exit code with which the shell asks to end the program for a restart: not held back.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// The content security policy of every response. Commands and events travel through the
// webview's script message channel, not over any address, so nothing at all is reachable by
// fetch or XMLHttpRequest. With `script_hash_source` (the quoted SHA-256 source of "/app.js",
// given when "/index.html" is served) script-src also admits that script by its hash.
std::string content_security_policy(std::string_view script_hash_source = {});

// "'sha256-<Base64 of the SHA-256 digest>'" (53 characters) of a script's bytes.
std::string script_hash_source(std::string_view script);

}  // namespace ormel::shell
