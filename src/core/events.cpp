/*
 * Builds the JSON payload of each back-end event and hands it, written once as compact text, to
 * the sink. Every emit_* helper shapes one payload and goes through emit_event, which checks the
 * name first. A name that fails valid_event_name is dropped silently and never reaches the sink.
 */
#include "core/events.h"

namespace ormel {

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Read as unsigned so that bytes above 0x7F fall outside every allowed range; a name holding "é"
  // or a blank, for instance, is refused.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_event(EventSink& sink, const std::string& name, const Json& payload) {
  if (!valid_event_name(name)) return;
  sink.emit(name, dump_compact(payload));
}

void emit_mail_changed(EventSink& sink, const std::string& account, const std::string& folder) {
  Json p = Json::object();
  p["account"] = account;
  p["folder"] = folder;
  emit_event(sink, event::MAIL_CHANGED, p);
}

void emit_folders_changed(EventSink& sink, const std::string& account) {
  // The payload is the bare account id as a JSON string, not an object.
  emit_event(sink, event::FOLDERS_CHANGED, Json(account));
}

void emit_auth_changed(EventSink& sink, const std::vector<std::string>& account_ids) {
  Json p = Json::array();
  for (const auto& id : account_ids) p.push_back(id);
  emit_event(sink, event::AUTH_CHANGED, p);
}

void emit_net(EventSink& sink, bool online) { emit_event(sink, event::NET, Json(online)); }

// Carries null; only the event name tells the page that the outbox changed.
void emit_outbox_changed(EventSink& sink) { emit_event(sink, event::OUTBOX, Json(nullptr)); }

void emit_sent(EventSink& sink, int64_t outbox_id) {
  emit_event(sink, event::SENT, Json(outbox_id));
}

void emit_send_failed(EventSink& sink, int64_t outbox_id, ErrorKind kind,
                      const std::string& message) {
  Json p = Json::object();
  p["id"] = outbox_id;
  p["kind"] = error_kind_text(kind);
  p["message"] = message;
  emit_event(sink, event::SEND_FAILED, p);
}

void emit_op_failed(EventSink& sink, const std::string& message) {
  emit_event(sink, event::OP_FAILED, Json(message));
}

void emit_sent_copy_failed(EventSink& sink, int64_t outbox_id, const std::string& message) {
  Json p = Json::object();
  p["id"] = outbox_id;
  p["message"] = message;
  emit_event(sink, event::SENT_COPY_FAILED, p);
}

// total is passed through as whatever JSON value the caller built, while done is always a number.
void emit_update_progress(EventSink& sink, uint64_t done, const Json& total) {
  Json p = Json::object();
  p["done"] = done;
  p["total"] = total;
  emit_event(sink, event::UPDATE_PROGRESS, p);
}

}  // namespace ormel
