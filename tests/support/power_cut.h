#pragma once
// A power cut as the kernel leaves the disk: whatever was written to a file since its last
// fsync is lost, and what was synced stays. (A process that is killed loses nothing: the
// kernel still writes out what it was given.)
//
// A process that calls install() has SQLite write through a file system of its own (the SQLite
// VFS "power-cut", over the system's), which notes in the folder `notes`, before each write or
// cut of a database or log file, the bytes it replaces that were on the disk at the file's last
// sync; a sync of the file forgets them. cut() puts them back and cuts each file to the length
// it had at its sync: the files as they are found when the power comes back. The notes are
// files, so a process killed on the spot leaves them whole, and several processes may share one
// folder (each note is locked while it is written).
//
// Use: every process that writes the store (the program, and a test that writes it beside the
// program) installs with the same `notes` before it opens the store; the program is killed
// (SIGKILL), cut() runs, and the program is started again on the files cut() left.
#include <filesystem>

namespace ormel::test::power_cut {

// The VFS's name, for a store opened through it without making it the default
// ("file:PATH?vfs=power-cut"; Database::open takes URI names).
inline constexpr const char* VFS_NAME = "power-cut";

// Registers the VFS in this process, noting into `notes` (made when missing), as SQLite's
// default when `as_default` (so the program's own open goes through it). Once per process;
// a second call with the same folder changes nothing, with another one throws.
void install(const std::filesystem::path& notes, bool as_default = true);

// What SQLite's own checkpoint does now and then, through the VFS (install first): the log of
// the store `db_file` written into the file, both synced. A program's earlier commits are then
// on the disk, as they are after a while of normal work. Throws when it cannot be done.
void checkpoint(const std::filesystem::path& db_file);

// The power fails: every file noted in `notes` gets back what its last sync left on the disk
// and is cut to its synced length; the notes start afresh. No process may write the files
// meanwhile (kill them first). Throws std::runtime_error when a note or file cannot be read
// or written.
void cut(const std::filesystem::path& notes);

}  // namespace ormel::test::power_cut
