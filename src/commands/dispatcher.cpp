/*
 * Looks each call's name up in an index built at construction and runs its table row either on the
 * calling thread or as a blocking-pool job. run_guarded wraps run so that a thrown exception still
 * produces one internal-error answer. run builds the CommandCall and rejects a missing state or
 * unreadable arguments with plain JSON strings. It then calls the text handler or the JSON handler
 * and turns a failed Result into a serialized CommandError.
 */
#include "commands/dispatcher.h"

namespace ormel {

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<WindowOps> window, size_t pool_threads)
    : table_(std::move(table)), window_(std::move(window)), pool_(pool_threads) {
  // emplace keeps the first index for a name, so if a name repeats, the earlier row wins.
  for (size_t i = 0; i < table_.size(); ++i) by_name_.emplace(table_[i].name, i);
}

void Dispatcher::set_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

std::string Dispatcher::not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

void Dispatcher::deliver(const std::string& name, Json args, Responder respond) {
  // This copy is taken before respond is moved into dispatch. dispatch returns false only before
  // it has touched respond, so the copy can still answer the not-found case.
  Responder fallback = respond;
  if (!dispatch(name, std::move(args), std::move(respond)))
    fallback(Answer{false, dump_compact(Json(not_found_text(name)))});
}

bool Dispatcher::dispatch(const std::string& name, Json args, Responder respond) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  const CommandSpec& spec = table_[it->second];
  if (spec.route == Route::Async) {
    // The call moves into a task of its own; nothing of it runs on the calling thread.
    Responder answer = respond;
    // The job holds this and a reference into table_. pool_ is the last member, so it is destroyed
    // first, and its jobs finish before table_ goes.
    bool started = pool_.submit([this, &spec, args = std::move(args),
                                 respond = std::move(respond)] {
      run_guarded(spec, args, respond);
    });
    // respond has already moved into the job, so the copy kept above answers when no pool thread
    // could be started.
    if (!started) {
      answer(Answer{false, dump_compact(serialize_command_error(
                               CommandError::other(INTERNAL_ERROR_MESSAGE)))});
    }
  } else {
    run_guarded(spec, args, respond);
  }
  return true;
}

// Runs the call and makes sure it is answered exactly once: a fault in a body ends that call
// only, with the internal-error answer, and the thread goes on.
void Dispatcher::run_guarded(const CommandSpec& spec, const Json& args,
                             const Responder& respond) {
  bool answered = false;
  // answered is set before respond runs, so the catch below never calls a throwing respond a
  // second time.
  auto once = [&](Answer a) {
    if (!answered) {
      answered = true;
      respond(std::move(a));
    }
  };
  try {
    run(spec, args, once);
  } catch (...) {
    once(Answer{false, dump_compact(serialize_command_error(
                           CommandError::other(INTERNAL_ERROR_MESSAGE)))});
  }
}

void Dispatcher::run(const CommandSpec& spec, const Json& args, const Responder& respond) {
  CommandCall call;
  call.name = spec.name;
  call.window = window_;
  call.file_dialog = file_dialog_;
  call.autostart = autostart_;
  if (spec.takes_state) {
    std::lock_guard lock(state_mu_);
    call.state = state_;
  }
  // A command that takes the state but arrives before set_state gets a plain JSON string, not a
  // CommandError object.
  if (spec.takes_state && !call.state) {
    respond(Answer{false, dump_compact(Json("state not managed for field `state` on command `" +
                                            spec.name + "`"))});
    return;
  }
  if (auto rejection = read_args(spec, args, call.args)) {
    respond(Answer{false, dump_compact(Json(*rejection))});
    return;
  }
  if (spec.text_handler) {
    Result<std::string> text = spec.text_handler(call);
    if (text.ok()) {
      respond(Answer{true, std::move(text).value()});
    } else {
      respond(Answer{false, dump_compact(serialize_command_error(text.error()))});
    }
    return;
  }
  Result<Json> result = spec.handler(call);
  if (result.ok()) {
    respond(Answer{true, dump_compact(result.value())});
  } else {
    respond(Answer{false, dump_compact(serialize_command_error(result.error()))});
  }
}

}  // namespace ormel
