// The sending rows of the command table: send_email and save_draft (blocking pool), and the
// outbox commands the page runs synchronously.
#include "commands/registry.h"
#include "compose/compose_commands.h"
#include "compose/originals.h"
#include "outbox/drafts.h"
#include "outbox/outbox.h"
#include "state/app_state.h"

namespace ormel {

void register_outbox_commands(CommandTable& t) {
  t.push_back({"send_email", Route::Async, true, {compose_argument()},
               [](CommandCall& c) -> Result<Json> {
                 auto id = send_email(*c.state, compose_argument_value(c));
                 if (!id) return id.take_error();
                 return Json(*id);
               }});
  t.push_back({"save_draft", Route::Async, true, {compose_argument()},
               [](CommandCall& c) -> Result<Json> {
                 auto saved = save_draft(*c.state, compose_argument_value(c));
                 if (!saved) return saved.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"outbox_list", Route::Sync, true, {},
               [](CommandCall& c) -> Result<Json> {
                 auto items = outbox_list(*c.state);
                 if (!items) return items.take_error();
                 return outbox_items_json(*items);
               }});
  t.push_back({"retry_send", Route::Sync, true, {{"id", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 auto done = retry_send(*c.state, c.args.i64("id"));
                 if (!done) return done.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"cancel_send", Route::Sync, true, {{"id", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 auto taken = cancel_send(*c.state, c.args.i64("id"));
                 if (!taken) return taken.take_error();
                 // When cancel_send finds no Compose for the id, the page gets null instead of a
                 // draft.
                 if (!*taken) return Json(nullptr);
                 return compose_to_json(**taken);
               }});
  // On the blocking pool: the names of forwarded attachments come from the original message,
  // which may have to be fetched. Beside the Compose, `forward_atts` names each one ({index,
  // name, size}); when the original cannot be read they keep their index without a name, and
  // `forward_error` says why.
  t.push_back({"edit_send", Route::Async, true, {{"id", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 auto taken = edit_send(*c.state, c.args.i64("id"));
                 if (!taken) return taken.take_error();
                 if (!*taken) return Json(nullptr);
                 Json j = compose_to_json(**taken);
                 Json atts = Json::array();
                 // A failure here does not fail the command: the Compose is still returned, and
                 // the failure goes into `forward_error` instead.
                 auto named = forwarded_attachments(*c.state, **taken);
                 const auto& indices = (*taken)->forward_attachments;
                 // Entries pair by position: the i-th index takes the i-th named attachment. If
                 // `named` failed or is shorter, the extra indices get null name and size. For
                 // example, indices [2, 5] with one named entry give {2, name, size} and {5, null,
                 // null}.
                 for (size_t i = 0; i < indices.size(); ++i) {
                   Json a = Json::object();
                   a["index"] = indices[i];
                   if (named && i < named->size()) {
                     a["name"] = (*named)[i].name;
                     // The size is the byte count of the attachment's data.
                     a["size"] = (*named)[i].data.size();
                   } else {
                     a["name"] = nullptr;
                     a["size"] = nullptr;
                   }
                   atts.push_back(std::move(a));
                 }
                 j["forward_atts"] = std::move(atts);
                 // Null when the names were read. Otherwise it carries the failure's message, even
                 // when every index above has no name.
                 j["forward_error"] = named ? Json(nullptr) : Json(named.error().message);
                 return j;
               }});
  t.push_back({"hold_send", Route::Sync, true, {{"id", ArgType::I64}, {"seconds", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 // Whatever hold_send yields on success goes back to the page as JSON. A failure
                 // is passed through unchanged.
                 auto held = hold_send(*c.state, c.args.i64("id"), c.args.i64("seconds"));
                 if (!held) return held.take_error();
                 return Json(*held);
               }});
  t.push_back({"mark_sent", Route::Sync, true, {{"id", ArgType::I64}},
               [](CommandCall& c) -> Result<Json> {
                 // mark_sent only reports success or failure, so the page gets null when it
                 // succeeds.
                 auto done = mark_sent(*c.state, c.args.i64("id"));
                 if (!done) return done.take_error();
                 return Json(nullptr);
               }});
}

}  // namespace ormel
