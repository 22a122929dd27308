/*
 * Builds the two scripts the shell runs in the page. script_interface_source defines
 * window.ormelShell with the version and the double-click time written in as literals.
 * event_delivery_script calls the delivery hook that this object keeps under a symbol. Values pass
 * through dump_compact, so names and payloads arrive as quoted JSON strings.
 */
#include "shell/script_interface.h"

#include "shell/config.h"
#include "util/json.h"

namespace ormel::shell {

// Replies are read by their first character: after 'o' the rest is the JSON result, and after
// anything else the rest is thrown as the error. Because invoke begins with Promise.resolve, a
// postMessage that throws becomes a rejection.
std::string script_interface_source(int double_click_ms) {
  // Injected at document start into the page's top frame, before any script of the page.
  // The page reaches the back end only through this frozen object.
  return R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.ormel;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (name, args) =>
    Promise.resolve()
      .then(() => post(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args })))
      .then((reply) => {
        const value = JSON.parse(reply.slice(1));
        if (reply[0] === 'o') return value;
        throw value;
      });
  const listen = (name, fn) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (event) => fn(event);
    listeners.get(key).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    });
  };
  const deliver = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn({ event: name, payload: JSON.parse(payloadText) });
      } catch (e) {
        console.error(e);
      }
    }
  };
  const shell = { version: )JS" +
         dump_compact(Json(APP_VERSION)) + R"JS(, invoke, listen };
  // The event hook: not enumerable and under a symbol key, so the page sees exactly
  // version, invoke and listen.
  Object.defineProperty(shell, Symbol.for('ormel.deliver'), { value: deliver });
  Object.defineProperty(shell, 'doubleClickMs', { value: )JS" +
         std::to_string(double_click_ms) + R"JS( });
  Object.defineProperty(window, 'ormelShell', {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
)JS";
}

std::string event_delivery_script(const std::string& name, const std::string& payload_json) {
  // The payload travels as a string and is parsed anew for each listener, so every listener gets
  // its own object. If the interface is missing, the script does nothing.
  return "{const d=window.ormelShell&&window.ormelShell[Symbol.for('ormel.deliver')];if(d)d(" +
         dump_compact(Json(name)) + "," + dump_compact(Json(payload_json)) + ");}";
}

}  // namespace ormel::shell
