// The rest of the operating system that the packages use: files by UTF-8
// path, the clock's zone, random bytes, the environment and a few
// process-wide settings.
//
// File calls follow the POSIX manner on both systems: a descriptor or 0 on
// success, -1 with errno set (ENOENT, ENOTDIR, EEXIST, EACCES, ...) on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::platform {

// A std::filesystem path from UTF-8 text and back, the same on every system.
inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string U8Text(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

enum class FileOpen {
  read,       // existing file, read only; a FIFO opens without waiting for a writer
  readWrite,  // existing file
  append,     // write at the end, created when missing
  truncate,   // write, created when missing, emptied when present
  createNew,  // write, fails with EEXIST when anything is there, a link too
};
// Descriptors are not inherited by child processes. `ownerOnly` creates the
// file readable and writable by the service's account alone.
int OpenFile(const std::string& path, FileOpen how, bool ownerOnly);
int CloseFile(int fd);
// Bytes read (0 at the end) or -1.
std::int64_t ReadFd(int fd, void* buf, std::size_t n);
// Bytes written (possibly fewer) or -1.
std::int64_t WriteFd(int fd, const void* buf, std::size_t n);
// Flushes the file's data to the disk.
int SyncFile(int fd);
// Size of a regular file behind the descriptor, -1 for anything else.
std::int64_t RegularFileSize(int fd);
// Makes a rename or a new file in the folder durable where the system needs
// that done by hand.
int SyncFolder(const std::string& path);

enum class PathType { regular, folder, link, other };
// What the path names; -1 with ENOENT or ENOTDIR when nothing is there.
int StatPath(const std::string& path, PathType& type, std::int64_t& size);
// The same for the path itself: a link (a reparse point on Windows) is
// reported as one, never followed.
int StatLink(const std::string& path, PathType& type, std::int64_t& size);
// One folder (its parent must exist); -1 with EEXIST when something is there.
int MakeFolder(const std::string& path, bool ownerOnly);
int RemoveFile(const std::string& path);
// Replaces `to` when it exists.
int RenameFile(const std::string& from, const std::string& to);
// Whether both paths name one existing file (through links too); false when
// they do not or it cannot be told.
bool SameFile(const std::string& a, const std::string& b);
// Only the service's account may use the file or folder afterwards.
int RestrictToOwner(const std::string& path, bool folder);
// The permission bits of a file, in the POSIX form (0644); on Windows only
// the owner's write bit counts (clear: read-only).
int SetFileMode(const std::string& path, unsigned mode);
// Lets everyone who may read the file run it (no-op where files carry no
// execute bit).
int AddExecute(const std::string& path);
// Whether the path names its place without the current folder (on Windows
// with its drive: "C:/x", not "/x").
bool IsAbsolutePath(const std::string& path);

// Files made from outside names. Each is created new under a name nobody can
// guess (`prefix`, 16 random hexadecimal digits, `suffix`) in `folder`, as
// FileOpen::createNew does, so nothing planted there beforehand is opened or
// followed; the path made is put in `made`. -1 with errno on failure.
int CreateTempFile(const std::string& folder, std::string_view prefix, std::string_view suffix, bool ownerOnly,
                   std::string& made);
// A new folder of that kind, usable by the service's account alone.
int MakeTempFolder(const std::string& folder, std::string_view prefix, std::string& made);
// Removes from `folder` what runs cut short by a stop or a kill left under
// such names with `prefix` and `suffix`; no other name is touched.
void RemoveTempLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix);
// Removes a file, a link (never what it leads to) or a folder with all it
// holds. 0 when nothing is left there, also when nothing was.
int RemoveTree(const std::string& path);
// Whether a file (or folder) of that path can exist here: each element and
// the whole path within the system's limits.
bool PathFits(const std::string& path, bool folder);

// Broken-down local or UTC time of an instant; false when out of range.
bool LocalTime(std::time_t t, std::tm& out);
bool UtcTime(std::time_t t, std::tm& out);
// Offset of the local zone from UTC at the instant, in seconds (east positive).
long LocalOffsetSeconds(std::time_t t);
// The instant of a local date and time by the zone's rules for that date, as
// std::mktime gives it: -1 on failure, else tm_wday and tm_yday are filled in.
std::time_t LocalToUtc(std::tm& local);

// Cryptographically strong random bytes; false when the system refuses.
bool RandomBytes(void* buf, std::size_t n);

int ProcessId();

// The value of an environment variable as UTF-8 text; nothing when it is not
// set.
std::optional<std::string> EnvironmentText(const char* name);

// Gives freed heap memory back to the system where the allocator keeps it.
void TrimHeap();

// The calling thread gets the processor and the disk only when nothing else
// of the service wants them (background checks). Best effort.
void LowerThreadPriority();

// A write to a closed socket fails with an error instead of ending the process.
void IgnoreBrokenPipe();

// Requests of the system to end the service (SIGTERM and SIGINT; on Windows
// the console's Ctrl+C, Ctrl+Break, close and shutdown events) are caught from
// this call on, so none ends the process before the service can shut down.
void CatchStopRequests();
// Runs `stop`, which ends the process, at the first stop request, also at
// one caught before this call: on Linux on a task that `startTask` starts
// (the caller's task starter), on Windows on the console handler's thread.
void OnStopRequest(void (*stop)(), void (*startTask)(void (*)()));

// Large blocks of the heap are mapped one by one and given back to the
// system as soon as they are freed, whichever thread frees them, instead of
// staying in the allocator after a burst of large requests.
void ReturnLargeBlocksAtOnce();

// Whether listeners set the address-reuse option: where it only lets a
// restart bind past lingering connections it is wanted; where it lets a
// second listener take a port in use it must stay off.
bool ListenerReusesAddress();

// How many files and sockets the process may hold at once, raised to the
// most the system allows.
int OpenFileLimit();

// A function of a shared library that is loaded when first asked for, so that
// the library of a rarely used feature is not loaded at start. The library
// stays loaded. nullptr and why when the library or the function is missing.
void* LibraryFunction(const std::string& library, const char* function, std::string& err);

}  // namespace veltora::platform
