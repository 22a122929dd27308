#pragma once
// The one shared state of the back end. Built once by setup_app, held through a shared
// pointer, never replaced or destroyed while the process lives.
//
// Locking rules (every thread follows them):
//  - every SQL statement runs under `db_mutex`, held for one statement or one short group of a
//    single step, never across a server exchange or a wait;
//  - `accounts`: write lock only for adding, changing and removing (held through the save of
//    the accounts file); everyone else copies under the read lock;
//  - the per-account map mutexes are held for one lookup/insert/replace/removal, never across I/O;
//  - a session lane lock is the only lock held across an exchange with a server; inside it the
//    other locks may be taken one at a time, briefly; the sessions map mutex never inside it;
//  - apart from that, no thread holds two of these locks at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/account.h"
#include "core/credential_store.h"
#include "core/events.h"
#include "store/database.h"
#include "core/window.h"
#include "core/clock.h"
#include "core/network.h"

namespace ormel {

// The session cache's map: at most one slot per (account, lane). The slot and what it holds
// belong to the sync engine (sync/session_cache.h); the state only keeps the map.
struct SessionSlot;

struct SessionKey {
  std::string account;
  uint8_t lane = 0;
  auto operator<=>(const SessionKey&) const = default;
};

// Connections and passwords asked for at start-up, before the sync needs them; what it holds
// belongs to the sync engine (sync/session_cache.h).
struct EarlyStart;

struct SessionCache {
  std::mutex map_mutex;  // only for lookups, inserts and removals; never across I/O
  std::map<SessionKey, std::shared_ptr<SessionSlot>> slots;
};

// What the outbox of this run knows beyond the table; it belongs to the outbox
// (outbox/outbox_worker.h), made at its first use.
struct OutboxMemory;

// What the sync engine of this run knows beyond the tables (logins of each account lately,
// what fetches learned of messages the server's answers were cut off for); it belongs to the
// sync engine (sync/sync_memory.h), made at its first use.
struct SyncMemory;

struct AppState : std::enable_shared_from_this<AppState> {
  // The shell's side: events to the page and the window.
  std::shared_ptr<EventSink> events;
  std::shared_ptr<WindowOps> window;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<Clock> clock;
  // The computer's own network, to tell an unreachable server from a computer offline.
  std::shared_ptr<NetworkMonitor> network;

  std::filesystem::path data_dir;

  std::mutex db_mutex;
  Database db;

  mutable std::shared_mutex accounts_mutex;
  std::vector<Account> accounts;
  // Set when the accounts file existed but could not be read at start: before the first save
  // of this run the file is copied aside so the user's accounts are not overwritten.
  bool unreadable_accounts_file = false;
  // What the start could not finish and the user should hear (the store's words); empty when
  // nothing. Set once by setup_app, before any thread runs.
  std::string start_notice;
  // Set when the start had no room on the disk for the change this version makes to the
  // store: the store is as the version before left it, to be shown but never written this run
  // (nothing is sent, fetched, moved or flushed). Set once by setup_app, before any thread runs.
  bool store_not_upgraded = false;

  std::mutex passwords_mutex;
  std::map<std::string, std::string> passwords;

  // account id -> (folder key -> server mailbox name)
  std::mutex folder_names_mutex;
  std::map<std::string, std::map<std::string, std::string>> folder_names;

  SessionCache sessions;
  std::shared_ptr<EarlyStart> early_start;  // set once by setup_app, before any thread runs

  // (account id, folder key) the user is looking at.
  std::mutex active_mutex;
  std::pair<std::string, std::string> active{"", "inbox"};

  // account id -> time of the last refused login (seconds since 1970).
  std::mutex refused_logins_mutex;
  std::map<std::string, uint64_t> refused_logins;

  std::once_flag outbox_once;
  std::shared_ptr<OutboxMemory> outbox;

  std::once_flag sync_once;
  std::shared_ptr<SyncMemory> sync;

  std::atomic<bool> online{true};
  std::atomic<bool> wake{false};
  std::atomic<bool> quitting{false};

  explicit AppState(Database database) : db(std::move(database)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  int64_t now() const { return clock->now(); }
};

}  // namespace ormel
