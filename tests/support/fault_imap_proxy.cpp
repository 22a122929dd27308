#include "support/fault_imap_proxy.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/test_env.h"

namespace ormel::test {

// Helpers named after the file: a unity batch may hold another file's of the same name.
namespace fault_imap {

constexpr size_t kMaxLine = 1 << 20;        // a line longer than this ends the connection
constexpr size_t kMaxQueued = 1 << 20;      // one side's bytes waiting for the other
constexpr size_t kMaxLoginText = 64 << 10;  // what is kept of a LOGIN command
constexpr int kLingerMs = 2000;             // how long a close waits for the peer's own

struct Literal {
  uint64_t size = 0;
  bool synchronising = true;
};

// The literal a line (without its line end) announces at its end: "{n}", "{n+}" or "~{n}".
std::optional<Literal> literal_at_end(std::string_view text) {
  if (text.empty() || text.back() != '}') return std::nullopt;
  text.remove_suffix(1);
  Literal lit;
  if (!text.empty() && text.back() == '+') {
    lit.synchronising = false;
    text.remove_suffix(1);
  }
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[text.size() - 1 - digits])))
    ++digits;
  if (digits == 0 || digits > 18 || digits == text.size() || text[text.size() - 1 - digits] != '{')
    return std::nullopt;
  lit.size = std::stoull(std::string(text.substr(text.size() - digits)));
  return lit;
}

// The first two words of a line: tag and command (upper case) or status.
std::pair<std::string, std::string> tag_and_word(std::string_view text) {
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return {std::string(text), {}};
  std::string_view rest = text.substr(sp + 1);
  std::string word(rest.substr(0, rest.find(' ')));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {std::string(text.substr(0, sp)), word};
}

// The first argument of a LOGIN command as sent (tag, LOGIN, then an atom, a quoted string
// or a literal).
std::string login_name(const std::string& command) {
  size_t at = command.find(' ');
  if (at == std::string::npos) return {};
  at = command.find(' ', at + 1);
  if (at == std::string::npos) return {};
  ++at;
  if (at >= command.size()) return {};
  std::string name;
  if (command[at] == '"') {
    for (++at; at < command.size() && command[at] != '"'; ++at) {
      if (command[at] == '\\' && at + 1 < command.size()) ++at;
      name += command[at];
    }
    return name;
  }
  if (command[at] == '{') {
    const size_t crlf = command.find("\r\n", at);
    if (crlf == std::string::npos) return {};
    auto lit = literal_at_end(std::string_view(command).substr(at, crlf - at));
    if (!lit) return {};
    return command.substr(crlf + 2, static_cast<size_t>(lit->size));
  }
  const size_t end = command.find_first_of(" \r\n", at);
  return command.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The proxy's own answer to an APPEND it refuses.
std::string refusal(AppendFault fault) {
  switch (fault) {
    case AppendFault::RefuseLimit: return "NO [LIMIT] Too many appends, try later";
    case AppendFault::RefuseOverQuota: return "NO [OVERQUOTA] Quota exceeded";
    case AppendFault::RefuseServerBug: return "NO [SERVERBUG] Internal error";
    case AppendFault::RefuseNoCode: return "NO Mailbox is full";
    case AppendFault::RefuseForGood: return "NO [NOPERM] Permission denied";
    case AppendFault::TryCreate: return "NO [TRYCREATE] Mailbox does not exist";
    default: return {};
  }
}

// The front's own answer to a LOGIN it refuses (tag: the LOGIN's).
std::string login_refusal(LoginRefusal way, const std::string& tag) {
  switch (way) {
    case LoginRefusal::ByeUnavailable:
      return "* BYE [UNAVAILABLE] Too many logins. Try again later.\r\n";
    case LoginRefusal::AlertTooMany:
      return tag + " NO [ALERT] Too many simultaneous connections. (Failure)\r\n";
    case LoginRefusal::NoCodeTooMany:
      return tag + " NO Too many login attempts, try again later\r\n";
    case LoginRefusal::Limit: return tag + " NO [LIMIT] Too many logins, try again later\r\n";
    case LoginRefusal::None: break;
  }
  return {};
}

}  // namespace fault_imap

const char* login_refusal_name(LoginRefusal way) {
  switch (way) {
    case LoginRefusal::None: return "None";
    case LoginRefusal::ByeUnavailable: return "ByeUnavailable";
    case LoginRefusal::AlertTooMany: return "AlertTooMany";
    case LoginRefusal::NoCodeTooMany: return "NoCodeTooMany";
    case LoginRefusal::Limit: return "Limit";
  }
  return "?";
}

const char* append_fault_name(AppendFault fault) {
  switch (fault) {
    case AppendFault::None: return "None";
    case AppendFault::RefuseLimit: return "RefuseLimit";
    case AppendFault::RefuseOverQuota: return "RefuseOverQuota";
    case AppendFault::RefuseServerBug: return "RefuseServerBug";
    case AppendFault::RefuseNoCode: return "RefuseNoCode";
    case AppendFault::RefuseForGood: return "RefuseForGood";
    case AppendFault::TryCreate: return "TryCreate";
    case AppendFault::DropAtAppend: return "DropAtAppend";
    case AppendFault::DropAfterStored: return "DropAfterStored";
    case AppendFault::NoAfterStored: return "NoAfterStored";
  }
  return "?";
}

// One client's connection and its own to the server, pumped by one thread.
class FaultImapProxy::Link {
 public:
  Link(FaultImapProxy& proxy, int client_fd, int server_fd)
      : proxy_(proxy), stop_(proxy.listener_->stopping()), client_(client_fd), server_(server_fd),
        generation_(proxy.drop_generation_.load()) {
    if (const uint64_t limit = proxy.cut_after_bytes_.load()) allowed_ = limit;
  }

  void run() {
    std::string error;
    const int timeout = proxy_.options_.handshake_timeout_ms;
    if (!server_.handshake(proxy_.client_ctx_, false, timeout, stop_, error)) {
      client_.reset();  // as unreachable as the server behind
      return;
    }
    if (!client_.handshake(proxy_.server_ctx_, true, timeout, stop_, error)) return;
    pump();
    // What came before a withheld reply still reaches the client.
    if (end_ && !client_.closed()) (void)client_.write_all(to_client_, fault_imap::kLingerMs, stop_);
    // The server's goodbye is passed on as such; a drop or a cut is not announced.
    if (!client_.closed())
      client_.close_gracefully(server_.closed() && !cut_, fault_imap::kLingerMs, stop_);
    if (!server_.closed()) server_.close_gracefully(true, fault_imap::kLingerMs, stop_);
    end_held();
  }

 private:
  enum class ClientState { Line, Literal, AwaitingGo };

  bool dropped() const { return proxy_.drop_generation_.load() != generation_; }

  void pump() {
    using Io = TlsPeer::Io;
    while (!stop_ && !dropped() && !end_) {
      bool moved = false;
      if (holding_ && proxy_.released_) release();
      if (counted_held_ && !holding_ && appends_.empty()) end_held();
      if (to_server_.size() < fault_imap::kMaxQueued) {
        const Io r = client_.read_now(from_client_);
        if (r == Io::Closed || r == Io::Failed) return side_gone(client_, server_, to_server_);
        moved |= r == Io::Data;
      }
      if (to_client_.size() < fault_imap::kMaxQueued) {
        const Io r = server_.read_now(from_server_);
        if (r == Io::Closed || r == Io::Failed) return side_gone(server_, client_, to_client_);
        moved |= r == Io::Data;
      }
      take_client_bytes();
      if (end_) return;
      take_server_bytes();
      if (end_) return;
      const size_t queued = to_client_.size() + to_server_.size();
      if (client_.write_now(to_client_) == Io::Failed || server_.write_now(to_server_) == Io::Failed)
        return;
      moved |= to_client_.size() + to_server_.size() < queued;
      const bool pending = (client_.has_pending() && to_server_.size() < fault_imap::kMaxQueued) ||
                           (server_.has_pending() && to_client_.size() < fault_imap::kMaxQueued);
      if (moved || pending) continue;
      pollfd fds[2] = {
          {client_.fd(),
           client_.poll_events(to_server_.size() < fault_imap::kMaxQueued, !to_client_.empty()), 0},
          {server_.fd(),
           server_.poll_events(to_client_.size() < fault_imap::kMaxQueued, !to_server_.empty()), 0}};
      ::poll(fds, 2, 50);
    }
  }

  // One side went away: what it said last still reaches the other (an APPEND held in transit
  // once it is released, and then the server's answer to it is read).
  void side_gone(TlsPeer& gone, TlsPeer& other, std::string& to_other) {
    take_client_bytes();
    take_server_bytes();
    if (&gone == &client_ && holding_ && holding_command_) {
      // Cut off in the middle of the command: nothing of it reaches the server.
      held_bytes_.clear();
      holding_ = false;
    }
    if (&gone == &client_ && holding_) {
      while (!stop_ && !dropped() && !proxy_.released_) ::poll(nullptr, 0, 5);
      release();
      (void)other.write_all(to_other, fault_imap::kLingerMs, stop_);
      // Its answer, as far as the server gives it within the linger.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30000);
      while (!stop_ && !end_ && !appends_.empty() && std::chrono::steady_clock::now() < until) {
        const TlsPeer::Io r = server_.read_now(from_server_);
        if (r == TlsPeer::Io::Closed || r == TlsPeer::Io::Failed) break;
        take_server_bytes();
        if (r == TlsPeer::Io::Nothing) (void)server_.wait_readable(50, stop_);
      }
      to_client_.clear();
      end_held();
      gone.reset();
      return;
    }
    (void)other.write_all(to_other, fault_imap::kLingerMs, stop_);
    gone.reset();
    end_held();
  }

  // The client's bytes go to the server or, while an APPEND is held in transit, are kept.
  std::string& client_bytes_out() { return holding_ ? held_bytes_ : to_server_; }

  // A held APPEND released: what was kept goes on to the server.
  void release() {
    if (!holding_) return;
    to_server_ += held_bytes_;
    held_bytes_.clear();
    holding_ = false;
  }

  // The held APPEND was answered, or its link ended without that.
  void end_held() {
    if (!counted_held_) return;
    counted_held_ = false;
    --proxy_.held_;
    proxy_.changed();
  }

  // Sends the proxy's own line to the client, between two of the server's responses.
  void answer(const std::string& line) {
    if (greeted_ && server_at_response_start()) pass(line);
    else held_answers_.push_back(line);
    if (closing_ && held_answers_.empty()) end_ = true;
  }

  // Queues bytes for the client, as far as the line carries them; the rest is cut off.
  void pass(std::string_view bytes) {
    if (cut_) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), allowed_));
    to_client_.append(bytes.substr(0, n));
    if (allowed_ != UINT64_MAX) allowed_ -= n;
    if (n < bytes.size() || allowed_ == 0) cut();
  }

  // The line breaks here: nothing more passes either way.
  void cut() {
    if (cut_) return;
    cut_ = true;
    end_ = true;
    ++proxy_.cuts_;
  }

  bool server_at_response_start() const { return server_frame_start_ && server_literal_left_ == 0; }

  void end_command() {
    command_start_ = true;
    swallowing_ = false;
    login_ = false;
  }

  // The next whole line of `from` with its line end, taken out; none until one is there.
  std::optional<std::string> take_line(std::string& from) {
    const size_t nl = from.find('\n');
    if (nl == std::string::npos) {
      if (from.size() > fault_imap::kMaxLine) end_ = true;  // no line of IMAP is that long
      return std::nullopt;
    }
    std::string line = from.substr(0, nl + 1);
    from.erase(0, nl + 1);
    return line;
  }

  void take_client_bytes() {
    while (!end_) {
      if (client_state_ == ClientState::AwaitingGo) return;  // the client waits for "+"
      if (client_state_ == ClientState::Literal) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(client_literal_left_, from_client_.size()));
        if (n == 0 && client_literal_left_ > 0) return;
        if (!swallowing_) client_bytes_out().append(from_client_, 0, n);
        if (login_ && login_text_.size() < fault_imap::kMaxLoginText)
          login_text_.append(from_client_, 0, n);
        from_client_.erase(0, n);
        client_literal_left_ -= n;
        if (client_literal_left_ == 0) client_state_ = ClientState::Line;
        continue;
      }
      auto line = take_line(from_client_);
      if (!line) return;
      client_line(*line);
    }
  }

  void client_line(const std::string& line) {
    std::string_view text(line);
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1);
    if (command_start_) {
      command_start_ = false;
      auto [tag, command] = fault_imap::tag_and_word(text);
      tag_ = tag;
      login_ = command == "LOGIN";
      login_text_.clear();
      if (login_) login_tag_ = tag;
      if (login_) {
        const LoginRefusal way = proxy_.next_login();
        if (way != LoginRefusal::None) {
          swallowing_ = true;
          refusal_ = fault_imap::login_refusal(way, tag_);
          closing_ = way == LoginRefusal::ByeUnavailable;
          login_tag_.clear();
        }
      }
      if (command == "SEARCH" || (command == "UID" && fault_imap::tag_and_word(text.substr(tag.size() + 1)).second == "SEARCH")) {
        if (proxy_.next_search_fault() == SearchFault::DropAtSearch) {
          end_ = true;
          return;
        }
      }
      const bool fetch =
          command == "FETCH" ||
          (command == "UID" && fault_imap::tag_and_word(text.substr(tag.size() + 1)).second == "FETCH");
      if (fetch) {
        if (auto after = proxy_.next_fetch_cut()) {
          allowed_ = std::min(allowed_, *after);
          cut_before_ = tag;
        }
      }
      if (command == "APPEND") {
        const AppendFault fault = proxy_.next_fault();
        const size_t record = proxy_.add_append_record(user_, fault);
        proxy_.call_hook(ImapPoint::AppendSeen, user_);
        if (fault == AppendFault::DropAtAppend) {
          end_ = true;
          return;
        }
        if (fault == AppendFault::None || fault == AppendFault::DropAfterStored ||
            fault == AppendFault::NoAfterStored) {
          appends_[tag_] = {fault, record};
          ++proxy_.forwarded_;
          if (!holding_ && proxy_.hold_next_.exchange(false)) {
            holding_ = true;
            holding_command_ = true;
            counted_held_ = true;
            ++proxy_.held_;
          }
        } else {
          swallowing_ = true;
          refusal_ = tag_ + " " + fault_imap::refusal(fault) + "\r\n";
          ++proxy_.refused_;
        }
        proxy_.changed();
      }
    }
    if (login_ && login_text_.size() < fault_imap::kMaxLoginText) login_text_ += line;
    if (!swallowing_) client_bytes_out() += line;
    if (auto lit = fault_imap::literal_at_end(text)) {
      client_literal_left_ = lit->size;
      if (lit->synchronising && holding_) {
        // Held: the go-ahead is the proxy's, as a link that takes the bytes in does; the
        // server's own, once the command reaches it, is not passed on.
        answer("+ OK\r\n");
        ++server_go_aheads_to_drop_;
        client_state_ = ClientState::Literal;
      } else if (!lit->synchronising) {
        client_state_ = ClientState::Literal;
      } else if (swallowing_) {
        // Refused where the server would say "+": the client never sends the literal.
        answer(refusal_);
        end_command();
      } else {
        client_state_ = ClientState::AwaitingGo;
      }
      return;
    }
    if (swallowing_) answer(refusal_);
    if (login_) user_ = fault_imap::login_name(login_text_);
    if (holding_command_) {
      holding_command_ = false;
      if (holding_) proxy_.call_hook(ImapPoint::AppendHeld, user_);
    }
    end_command();
  }

  void take_server_bytes() {
    while (!end_) {
      if (server_literal_left_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(server_literal_left_, from_server_.size()));
        if (n == 0) return;
        pass(std::string_view(from_server_).substr(0, n));
        from_server_.erase(0, n);
        server_literal_left_ -= n;
      } else {
        auto line = take_line(from_server_);
        if (!line) return;
        server_line(*line);
      }
      if (greeted_ && server_at_response_start()) {
        for (auto& held : held_answers_) pass(held);
        held_answers_.clear();
        if (closing_) end_ = true;
      }
    }
  }

  void server_line(const std::string& line) {
    std::string_view text(line);
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1);
    const bool first = server_frame_start_;
    auto lit = fault_imap::literal_at_end(text);
    greeted_ = true;  // once this line has passed
    server_frame_start_ = !lit;
    if (lit) server_literal_left_ = lit->size;
    if (first && !text.empty() && text[0] == '+' && server_go_aheads_to_drop_ > 0) {
      --server_go_aheads_to_drop_;
      return;
    }
    if (first && !text.empty() && text[0] == '+') {
      if (client_state_ == ClientState::AwaitingGo) {
        client_state_ = client_literal_left_ > 0 ? ClientState::Literal : ClientState::Line;
      }
    } else if (first) {
      auto [tag, status] = fault_imap::tag_and_word(text);
      if (!cut_before_.empty() && tag == cut_before_) {
        cut();  // the answer to be cut off is complete but for this line
        return;
      }
      if (client_state_ == ClientState::AwaitingGo && tag == tag_) {
        // Completed before its literal: the client will not send it.
        client_state_ = ClientState::Line;
        end_command();
      }
      if (tag == login_tag_ && status == "NO") {
        login_tag_.clear();
        proxy_.note_login_refusal(user_);
      }
      if (auto it = appends_.find(tag); it != appends_.end()) {
        const auto [fault, record] = it->second;
        appends_.erase(it);
        if (status == "OK") {
          ++proxy_.stored_;
          proxy_.note_stored(record);
          proxy_.changed();
          proxy_.call_hook(ImapPoint::AppendStored, user_);
          if (fault == AppendFault::DropAfterStored) {
            end_ = true;
            return;
          }
          if (fault == AppendFault::NoAfterStored) {
            pass(tag + " NO [SERVERBUG] Internal error\r\n");
            return;
          }
        }
      }
    }
    pass(line);
  }

  FaultImapProxy& proxy_;
  const std::atomic<bool>& stop_;
  TlsPeer client_;
  TlsPeer server_;
  const uint64_t generation_;
  bool end_ = false;  // close both sides now
  std::string user_;  // LOGIN's name

  // Client to server.
  std::string from_client_, to_server_;
  ClientState client_state_ = ClientState::Line;
  uint64_t client_literal_left_ = 0;
  bool command_start_ = true;
  std::string tag_;  // of the command being read
  bool swallowing_ = false;  // the command is refused: read, not forwarded
  std::string refusal_;
  bool closing_ = false;  // the refusal is a BYE: the connection ends once it has passed
  bool login_ = false;
  std::string login_text_;

  // Server to client.
  std::string from_server_, to_client_;
  bool server_frame_start_ = true;
  uint64_t server_literal_left_ = 0;
  std::vector<std::string> held_answers_;
  bool greeted_ = false;  // the server's greeting line reached the client's queue
  // Forwarded, by tag, until completed: the fault and the index of its record.
  std::map<std::string, std::pair<AppendFault, size_t>> appends_;
  std::string login_tag_;  // of the LOGIN whose answer is awaited
  // An APPEND held in transit: the client's bytes from its line on are kept here until the
  // test releases them; whether its command is still being read; whether it counts in held().
  bool holding_ = false;
  bool holding_command_ = false;
  bool counted_held_ = false;
  std::string held_bytes_;
  int server_go_aheads_to_drop_ = 0;
  // The line: how many more of the server's bytes reach the client; whether it broke; the
  // FETCH whose answer breaks it at the latest before its completion.
  uint64_t allowed_ = UINT64_MAX;
  bool cut_ = false;
  std::string cut_before_;
};

FaultImapProxy::FaultImapProxy(FaultImapProxyOptions options) : options_(std::move(options)) {
  if (options_.cert.cert.empty()) options_.cert = test_ca().server;
  std::string error;
  server_ctx_ = new_tls_server_context(options_.cert, error);
  if (!server_ctx_) throw std::runtime_error("fault IMAP proxy: " + error);
  client_ctx_ = new_tls_client_context();
  try {
    listener_ = std::make_unique<LoopbackListener>(0, 0, [this](int fd) {
      ++connections_;
      changed();
      if (unreachable_) {
        close_with_reset(fd);
        return std::function<void()>();
      }
      return std::function<void()>([this, fd] {
        BlockSigpipe no_sigpipe;  // a client that went away must not end the test
        const int upstream = connect_loopback(options_.upstream_port);
        if (upstream < 0) close_with_reset(fd);
        else Link(*this, fd, upstream).run();
        changed();
      });
    });
  } catch (...) {
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
    throw;
  }
}

FaultImapProxy::~FaultImapProxy() { stop(); }

void FaultImapProxy::set_fetch_cuts(double chance, uint64_t seed) {
  std::lock_guard lock(records_mutex_);
  fetch_cut_chance_ = chance;
  fetch_cut_random_.seed(seed);
}

std::optional<uint64_t> FaultImapProxy::next_fetch_cut() {
  std::lock_guard lock(records_mutex_);
  if (fetch_cut_chance_ <= 0) return std::nullopt;
  if (std::uniform_real_distribution<double>(0, 1)(fetch_cut_random_) >= fetch_cut_chance_)
    return std::nullopt;
  return std::uniform_int_distribution<uint64_t>(0, 4095)(fetch_cut_random_);
}

void FaultImapProxy::set_login_front(LoginRefusal way, size_t allowed, int64_t window_seconds) {
  std::lock_guard lock(records_mutex_);
  front_way_ = way;
  front_allowed_ = allowed;
  front_window_ms_ = window_seconds * 1000;
  front_passed_ms_.clear();
}

LoginRefusal FaultImapProxy::next_login() {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
  std::lock_guard lock(records_mutex_);
  login_times_.push_back(static_cast<double>(now_ms) / 1000.0);
  if (front_way_ == LoginRefusal::None) return LoginRefusal::None;
  if (front_window_ms_ > 0)
    std::erase_if(front_passed_ms_, [&](int64_t t) { return t <= now_ms - front_window_ms_; });
  if (front_passed_ms_.size() < front_allowed_) {
    front_passed_ms_.push_back(now_ms);
    return LoginRefusal::None;
  }
  ++front_refusals_;
  return front_way_;
}

std::vector<double> FaultImapProxy::login_times() const {
  std::lock_guard lock(records_mutex_);
  return login_times_;
}

void FaultImapProxy::reset_counters() {
  front_refusals_ = 0;
  connections_ = 0;
  cuts_ = 0;
  forwarded_ = 0;
  refused_ = 0;
  stored_ = 0;
  std::lock_guard lock(records_mutex_);
  appends_.clear();
  login_refusals_.clear();
  login_times_.clear();
  search_faults_.clear();
  ++records_generation_;
}

std::vector<AppendRecord> FaultImapProxy::append_records() const {
  std::lock_guard lock(records_mutex_);
  return appends_;
}

int FaultImapProxy::login_refusals(const std::string& user) const {
  std::lock_guard lock(records_mutex_);
  auto it = login_refusals_.find(user);
  return it == login_refusals_.end() ? 0 : it->second;
}

void FaultImapProxy::add_search_faults(const std::vector<SearchFault>& faults) {
  std::lock_guard lock(records_mutex_);
  search_faults_.insert(search_faults_.end(), faults.begin(), faults.end());
}

void FaultImapProxy::clear_search_faults() {
  std::lock_guard lock(records_mutex_);
  search_faults_.clear();
}

size_t FaultImapProxy::search_faults_left() const {
  std::lock_guard lock(records_mutex_);
  return search_faults_.size();
}

SearchFault FaultImapProxy::next_search_fault() {
  std::lock_guard lock(records_mutex_);
  if (search_faults_.empty()) return SearchFault::None;
  const SearchFault f = search_faults_.front();
  search_faults_.pop_front();
  return f;
}

size_t FaultImapProxy::add_append_record(const std::string& user, AppendFault fault) {
  std::lock_guard lock(records_mutex_);
  appends_.push_back({user, fault, false});
  return (records_generation_ << 32) | (appends_.size() - 1);
}

void FaultImapProxy::note_stored(size_t record) {
  std::lock_guard lock(records_mutex_);
  const size_t index = record & 0xffffffffu;
  if ((record >> 32) == records_generation_ && index < appends_.size()) appends_[index].stored = true;
}

void FaultImapProxy::note_login_refusal(const std::string& user) {
  std::lock_guard lock(records_mutex_);
  ++login_refusals_[user];
}

void FaultImapProxy::hold_next_append() {
  released_ = false;
  hold_next_ = true;
}

void FaultImapProxy::release_held() {
  hold_next_ = false;
  released_ = true;
}

void FaultImapProxy::stop() {
  if (listener_) listener_->stop();
  if (server_ctx_) SSL_CTX_free(server_ctx_);
  if (client_ctx_) SSL_CTX_free(client_ctx_);
  server_ctx_ = client_ctx_ = nullptr;
}

}  // namespace ormel::test
