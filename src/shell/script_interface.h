#pragma once
// The script interface the shell puts into the page, one frozen global:
//   window.ormelShell = {
//     version: "1.0.18",   the running application version, a string;
//     invoke(name, args)   -> Promise: resolves with the command's JSON result, rejects with
//                             its error value (a {kind, message} object or a plain string);
//     listen(name, fn)     -> Promise of a function that removes the listener; fn receives
//                             {event: name, payload: <the event's JSON>};
//   }
// and, not enumerable, doubleClickMs: the desktop's double-click time in milliseconds (the
// page takes no click on a control that came under the pointer sooner than that).
// Calls travel through the script message handler "ormel" (with reply); events come back
// through event_delivery_script, whose hook on the object is neither enumerable nor named
// by a string key.
#include <string>

namespace ormel::shell {

std::string script_interface_source(int double_click_ms);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(const std::string& name, const std::string& payload_json);

}  // namespace ormel::shell
