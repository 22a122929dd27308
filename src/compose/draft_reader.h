#pragma once
// Reading a saved draft back into the fields the user typed, so the compose view can open it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compose/compose.h"
#include "core/error.h"

namespace ormel {

struct AppState;

// The user's HTML inside the wrapper that wrap_html_body put around it; none when the HTML was
// not built by this program (no ormel-body element) or the wrapper is incomplete.
std::optional<std::string> unwrap_html_body(std::string_view html);

// The draft with this UID in the account's drafts folder as a Compose: recipients as text,
// subject, text, unwrapped HTML, and its attachments written as files into a folder of their
// own (only when there are any); draft_uid set, no reply or forward.
Result<Compose> draft_to_compose(AppState& state, const std::string& account, uint32_t uid);

}  // namespace ormel
