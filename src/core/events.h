#pragma once
// Events from the back end to the page. The sink is the shell's (or a test's); emitting never
// blocks and never fails as far as the emitter can tell.
#include <string>
#include <vector>

#include "core/error.h"
#include "util/json.h"

namespace ormel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is compact JSON text. Callable from any thread; failures are dropped.
  virtual void emit(const std::string& name, const std::string& payload_json) = 0;
};

// A sink that drops everything (a program without a window yet).
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

// The event names the back end emits.
namespace event {
inline constexpr const char* MAIL_CHANGED = "mail-changed";
inline constexpr const char* FOLDERS_CHANGED = "folders-changed";
inline constexpr const char* AUTH_CHANGED = "auth-changed";
inline constexpr const char* NET = "net";
inline constexpr const char* OUTBOX = "outbox";
inline constexpr const char* SENT = "sent";
inline constexpr const char* SEND_FAILED = "send-failed";
inline constexpr const char* OP_FAILED = "op-failed";
// A message was delivered but its copy could not be kept in Sent: {"id", "message"}.
inline constexpr const char* SENT_COPY_FAILED = "sent-copy-failed";
inline constexpr const char* UPDATE_PROGRESS = "update-progress";
}  // namespace event

// True when an event name holds only letters, digits, "-", "/", ":" and "_".
bool valid_event_name(const std::string& name);

// Emits `name` with `payload` written once as compact JSON; an invalid name is dropped.
void emit_event(EventSink& sink, const std::string& name, const Json& payload);

void emit_mail_changed(EventSink& sink, const std::string& account, const std::string& folder);
void emit_folders_changed(EventSink& sink, const std::string& account);
void emit_auth_changed(EventSink& sink, const std::vector<std::string>& account_ids);
void emit_net(EventSink& sink, bool online);
void emit_outbox_changed(EventSink& sink);
void emit_sent(EventSink& sink, int64_t outbox_id);
void emit_send_failed(EventSink& sink, int64_t outbox_id, ErrorKind kind,
                      const std::string& message);
void emit_op_failed(EventSink& sink, const std::string& message);
void emit_sent_copy_failed(EventSink& sink, int64_t outbox_id, const std::string& message);
void emit_update_progress(EventSink& sink, uint64_t done, const Json& total);

}  // namespace ormel
