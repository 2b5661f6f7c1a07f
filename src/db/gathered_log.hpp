#pragma once
// A VFS for the writer connection that gathers a commit's writes to the
// write-ahead log into one.
//
// SQLite writes each frame of a commit to the log as two writes (the frame's
// 24-byte header, then its page), so a batch of a few hundred pages costs a
// few hundred system calls with the writer lock held, each of them touching
// two pages of the kernel's cache. This VFS keeps the writes to a log file
// that follow one another in memory and writes them as one: when the page of
// a commit frame (a frame whose header names the database's size) has been
// given, when a write does not follow the ones kept, when they reach 1 MiB,
// and before any other use of the file (a read, a sync, a truncate, its
// size, its locks, its close). A commit's frames are therefore in the file,
// and any failure to write them is the commit's own error, before SQLite
// makes them visible to the readers (that happens after the last write of
// the commit, in the shared memory index, and on no file method). Every file
// other than a log is the default VFS's own, untouched.

namespace plivon::db {

// The VFS's name, registered (once) over the default VFS.
const char* gathered_log_vfs();

}  // namespace plivon::db
