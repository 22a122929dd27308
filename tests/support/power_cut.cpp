#include "support/power_cut.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/schema.h"

namespace ormel::test::power_cut {
namespace {

// A note, one per noted file: [u32 length of the file's path][the path][u64 the file's length
// at its last sync], then one record per write since: [u64 offset][u64 length][the bytes that
// were there]. Records are only appended, under the note's lock, and before the write.
constexpr size_t U64 = sizeof(uint64_t);

struct Vfs {
  std::string notes;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
};
Vfs* g_vfs = nullptr;
std::mutex g_install_mutex;

// The note's file name for a file's path.
std::string note_name(const std::string& path) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads or writes all of [at, at + size), whatever the system takes at a time.
bool whole(int fd, char* p, size_t size, off_t at, bool write) {
  while (size > 0) {
    const ssize_t n = write ? ::pwrite(fd, p, size, at) : ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size, off_t at) {
  return whole(fd, static_cast<char*>(data), size, at, false);
}

bool write_all(int fd, const void* data, size_t size, off_t at) {
  return whole(fd, const_cast<char*>(static_cast<const char*>(data)), size, at, true);
}

// The note's lock for the time of one step, shared with every process that notes the file.
class NoteLock {
 public:
  explicit NoteLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~NoteLock() { ::flock(fd_, LOCK_UN); }
  NoteLock(const NoteLock&) = delete;
  NoteLock& operator=(const NoteLock&) = delete;

 private:
  int fd_;
};

// A file opened through the VFS; the system's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  int note;            // -1: a file that is not noted
  off_t synced_at;     // where the note keeps the synced length
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

Vfs& vfs_of(sqlite3_vfs* v) { return *static_cast<Vfs*>(v->pAppData); }

bool synced_length(const File& f, uint64_t& length) {
  return read_all(f.note, &length, U64, f.synced_at);
}

// Notes what [at, at + size) holds now, the part of it within the synced length.
bool note_before_change(File& f, sqlite3_int64 at, sqlite3_int64 size) {
  uint64_t synced = 0;
  if (!synced_length(f, synced)) return false;
  const uint64_t from = static_cast<uint64_t>(at);
  if (from >= synced) return true;
  const uint64_t length = std::min<uint64_t>(synced - from, static_cast<uint64_t>(size));
  std::vector<char> record(2 * U64 + length);
  std::memcpy(record.data(), &from, U64);
  std::memcpy(record.data() + U64, &length, U64);
  // A short read (the file was cut below its synced length) fills with zeros; the cut's own
  // record, older, puts the bytes back after it.
  const int rc = f.real->pMethods->xRead(f.real, record.data() + 2 * U64, static_cast<int>(length),
                                         at);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
  struct stat st {};
  if (::fstat(f.note, &st) != 0) return false;
  return write_all(f.note, record.data(), record.size(), st.st_size);
}

int x_close(sqlite3_file* file) {
  File* f = reinterpret_cast<File*>(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->note >= 0) ::close(f->note);
  f->note = -1;
  return rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 at) {
  return real_of(file)->pMethods->xRead(real_of(file), data, amount, at);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 at) {
  File* f = reinterpret_cast<File*>(file);
  if (f->note < 0) return f->real->pMethods->xWrite(f->real, data, amount, at);
  NoteLock lock(f->note);
  if (!note_before_change(*f, at, amount)) return SQLITE_IOERR_WRITE;
  return f->real->pMethods->xWrite(f->real, data, amount, at);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = reinterpret_cast<File*>(file);
  if (f->note < 0) return f->real->pMethods->xTruncate(f->real, size);
  NoteLock lock(f->note);
  uint64_t synced = 0;
  if (!synced_length(*f, synced)) return SQLITE_IOERR_TRUNCATE;
  if (static_cast<uint64_t>(size) < synced &&
      !note_before_change(*f, size, static_cast<sqlite3_int64>(synced) - size))
    return SQLITE_IOERR_TRUNCATE;
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = reinterpret_cast<File*>(file);
  if (f->note < 0) return f->real->pMethods->xSync(f->real, flags);
  // Under the lock: a write another process makes after the sync keeps its record.
  NoteLock lock(f->note);
  const int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc != SQLITE_OK) return rc;
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_FSYNC;
  const uint64_t synced = static_cast<uint64_t>(size);
  if (!write_all(f->note, &synced, U64, f->synced_at) ||
      ::ftruncate(f->note, f->synced_at + static_cast<off_t>(U64)) != 0)
    return SQLITE_IOERR_FSYNC;
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int x_lock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int x_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int x_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 at, int amount, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), at, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 at, void* p) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), at, p);
}

const sqlite3_io_methods METHODS = {
    3,          x_close,       x_read,         x_write,       x_truncate,
    x_sync,     x_file_size,   x_lock,         x_unlock,      x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch,       x_unfetch,
};

// Opens (or makes) the note of a file; its first writer records the file's length then as
// synced (what was there before this process wrote counts as on the disk).
int open_note(Vfs& v, File& f, const std::string& path) {
  const std::string name = v.notes + "/" + note_name(path);
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SQLITE_CANTOPEN;
  f.note = fd;
  f.synced_at = static_cast<off_t>(sizeof(uint32_t) + path.size());
  NoteLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SQLITE_CANTOPEN;
  if (st.st_size > 0) return SQLITE_OK;
  sqlite3_int64 size = 0;
  if (f.real->pMethods->xFileSize(f.real, &size) != SQLITE_OK) return SQLITE_CANTOPEN;
  const uint32_t path_length = static_cast<uint32_t>(path.size());
  const uint64_t synced = static_cast<uint64_t>(size);
  std::string header(reinterpret_cast<const char*>(&path_length), sizeof path_length);
  header += path;
  header.append(reinterpret_cast<const char*>(&synced), U64);
  return write_all(fd, header.data(), header.size(), 0) ? SQLITE_OK : SQLITE_CANTOPEN;
}

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  Vfs& v = vfs_of(vfs);
  File* f = reinterpret_cast<File*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
  f->note = -1;
  f->base.pMethods = nullptr;
  const int rc = v.real->xOpen(v.real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->base.pMethods = &METHODS;
  const bool noted = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL |
                                       SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  if (!noted) return SQLITE_OK;
  const int noted_rc = open_note(v, *f, name);
  if (noted_rc != SQLITE_OK) {
    x_close(file);
    f->base.pMethods = nullptr;
  }
  return noted_rc;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  Vfs& v = vfs_of(vfs);
  const int rc = v.real->xDelete(v.real, name, sync_dir);
  // A file made again under the name starts with nothing on the disk.
  if (rc == SQLITE_OK) ::unlink((v.notes + "/" + note_name(name)).c_str());
  return rc;
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return vfs_of(vfs).real->xAccess(vfs_of(vfs).real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return vfs_of(vfs).real->xFullPathname(vfs_of(vfs).real, name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return vfs_of(vfs).real->xDlOpen(vfs_of(vfs).real, name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  vfs_of(vfs).real->xDlError(vfs_of(vfs).real, size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return vfs_of(vfs).real->xDlSym(vfs_of(vfs).real, handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { vfs_of(vfs).real->xDlClose(vfs_of(vfs).real, handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return vfs_of(vfs).real->xRandomness(vfs_of(vfs).real, size, out);
}
int x_sleep(sqlite3_vfs* vfs, int micros) { return vfs_of(vfs).real->xSleep(vfs_of(vfs).real, micros); }
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return vfs_of(vfs).real->xCurrentTime(vfs_of(vfs).real, out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return vfs_of(vfs).real->xGetLastError(vfs_of(vfs).real, size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return vfs_of(vfs).real->xCurrentTimeInt64(vfs_of(vfs).real, out);
}

struct Record {
  uint64_t at;
  std::string bytes;
};

// Puts one noted file back as its last sync left it; the note starts afresh.
void cut_one(const std::string& note) {
  const int fd = ::open(note.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("power cut: cannot open " + note);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  NoteLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("power cut: cannot read " + note);
  uint32_t path_length = 0;
  if (st.st_size == 0) return;  // made by a process killed before it wrote the header
  if (!read_all(fd, &path_length, sizeof path_length, 0))
    throw std::runtime_error("power cut: cannot read " + note);
  std::string path(path_length, '\0');
  uint64_t synced = 0;
  off_t at = sizeof path_length;
  if (!read_all(fd, path.data(), path.size(), at) || !read_all(fd, &synced, U64, at + path_length))
    throw std::runtime_error("power cut: cannot read " + note);
  at += static_cast<off_t>(path_length + U64);
  const off_t header = at;
  std::vector<Record> records;
  while (at + static_cast<off_t>(2 * U64) <= st.st_size) {
    uint64_t head[2] = {0, 0};
    if (!read_all(fd, head, sizeof head, at)) break;
    Record r{head[0], std::string(head[1], '\0')};
    // A record cut short by a kill belongs to a write that never began.
    if (!r.bytes.empty() && !read_all(fd, r.bytes.data(), r.bytes.size(), at + 2 * U64)) break;
    at += static_cast<off_t>(2 * U64 + head[1]);
    records.push_back(std::move(r));
  }
  const int data = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (data < 0) {
    if (errno == ENOENT) return;  // deleted since: nothing of it to put back
    throw std::runtime_error("power cut: cannot open " + path);
  }
  struct Closer data_closer{data};
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (!write_all(data, r->bytes.data(), r->bytes.size(), static_cast<off_t>(r->at)))
      throw std::runtime_error("power cut: cannot write " + path);
  }
  if (::ftruncate(data, static_cast<off_t>(synced)) != 0 || ::ftruncate(fd, header) != 0)
    throw std::runtime_error("power cut: cannot cut " + path);
}

}  // namespace

void install(const std::filesystem::path& notes, bool as_default) {
  std::lock_guard lock(g_install_mutex);
  std::filesystem::create_directories(notes);
  const std::string folder = std::filesystem::absolute(notes).string();
  if (g_vfs) {
    if (g_vfs->notes != folder) throw std::runtime_error("power cut: installed with other notes");
    if (as_default) sqlite3_vfs_register(&g_vfs->vfs, 1);
    return;
  }
  auto* v = new Vfs;  // for the life of the process, as SQLite keeps it
  v->notes = folder;
  v->real = sqlite3_vfs_find(nullptr);
  if (!v->real) throw std::runtime_error("power cut: no file system to go over");
  sqlite3_vfs& x = v->vfs;
  x.iVersion = 2;
  x.szOsFile = static_cast<int>(sizeof(File)) + v->real->szOsFile;
  x.mxPathname = v->real->mxPathname;
  x.zName = VFS_NAME;
  x.pAppData = v;
  x.xOpen = x_open;
  x.xDelete = x_delete;
  x.xAccess = x_access;
  x.xFullPathname = x_full_pathname;
  x.xDlOpen = x_dl_open;
  x.xDlError = x_dl_error;
  x.xDlSym = x_dl_sym;
  x.xDlClose = x_dl_close;
  x.xRandomness = x_randomness;
  x.xSleep = x_sleep;
  x.xCurrentTime = x_current_time;
  x.xGetLastError = x_get_last_error;
  x.xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(&x, as_default ? 1 : 0) != SQLITE_OK)
    throw std::runtime_error("power cut: the file system could not be registered");
  g_vfs = v;
}

void checkpoint(const std::filesystem::path& db_file) {
  auto db = Database::open("file:" + db_file.string() + "?vfs=" + VFS_NAME);
  if (!db) throw std::runtime_error("power cut: checkpoint: " + db.error().message);
  // A connection takes up the log only once it has read the store.
  if (auto read = column_exists(*db, "outbox", "id"); !read)
    throw std::runtime_error("power cut: checkpoint: " + read.error().message);
  if (sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_FULL, nullptr,
                                nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("power cut: checkpoint: ") +
                             sqlite3_errmsg(db->handle()));
}

void cut(const std::filesystem::path& notes) {
  if (!std::filesystem::exists(notes)) return;
  for (const auto& entry : std::filesystem::directory_iterator(notes)) {
    if (entry.is_regular_file()) cut_one(entry.path().string());
  }
}

}  // namespace ormel::test::power_cut
