#pragma once
// A built message kept on disk instead of in memory: an unlinked file in the temporary folder
// ($TMPDIR, else /tmp) that is gone once the object (or the process) ends. Attachments go
// through it in pieces, so a large file never lies whole in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ormel {

class SpoolFile {
 public:
  // An empty spool; `ok()` is false when no temporary file could be made (`error()` says why).
  SpoolFile();
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The system's number for that (errno), 0 when there is none.
  int error_number() const { return error_number_; }
  // The descriptor, for a writer that appends at the end (the file offset is the writer's).
  int fd() const { return fd_; }
  // Bytes in the file now.
  uint64_t size() const;

  // Up to `size` bytes from `offset`, fewer only at the end; -1 on a read error (errno set).
  ptrdiff_t read_at(uint64_t offset, char* buffer, size_t size) const;
  // All of it in one string: for what must hold the bytes anyway (tests, small messages).
  std::string read_all() const;
  // Hands the file to `take` from its start, a piece of at most CHUNK bytes at a time, up to
  // the size it has now; `take` returns false to stop there. False when the file could not be
  // read that far; true when every piece was handed over or `take` stopped.
  bool read_pieces(const std::function<bool(std::string_view piece)>& take) const;
  // Appends `bytes` at the end; false on a write error.
  bool write(std::string_view bytes);

  // Size of the pieces readers of the spool take at a time.
  static constexpr size_t CHUNK = 65536;

 private:
  int fd_ = -1;
  std::string error_;
  int error_number_ = 0;
};

}  // namespace ormel
