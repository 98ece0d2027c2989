// Test harness for end-to-end tests: a temporary program folder holding a copy
// of the built service, temporary drive folders and an empty ports file; the
// service started as a child with its output captured; waits with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness/deadline.h"

namespace veltora::test {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "vt");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// SHA-256 of the bytes as 64 upper-case hexadecimal digits, computed apart
// from the service's own digest code.
std::string Sha256UpperHex(const std::string& text);

// Sets or clears the immutable attribute of a file or folder (as a read-only
// drive: nothing in it can be created, renamed or written, also by root).
// False when the file system or the process's rights do not allow it.
bool SetImmutable(const std::string& path, bool on);

// Free loopback TCP ports (bound once and released; good enough for tests).
std::vector<int> FreePorts(int n);

// The default deadline of the waits below (before scaling, see deadline.h).
inline constexpr std::chrono::seconds kWaitDeadline{20};

// Polls `cond` every 20 ms until it holds or `deadline`, scaled by
// DeadlineFactor(), passes; then says on standard error how long it waited.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kWaitDeadline);

struct Options {
  bool fakeFrontEnd = false;  // install interface/PordaneSystem
  std::string tz = "Asia/Shanghai";
  std::string workDir;        // working folder of the child; a temporary one when empty
  std::vector<std::string> taskset;  // e.g. {"0,1"}: run under taskset -c
  std::map<std::string, std::string> env;  // extra or overriding variables
  // Descriptor limit of the child (RLIMIT_NOFILE); 0: inherited.
  unsigned long nofileSoft = 0, nofileHard = 0;
};

// The service under test can be another program than the Linux build, set by
// the environment of the test process (scripts/test --windows sets them):
//   VELTORA_TEST_SERVICE      program copied into the program folder (its own
//                             file name, e.g. VeltoraService.exe)
//   VELTORA_TEST_FRONTEND     program installed as interface/PordaneSystem
//                             (with the source's extension, e.g. .exe)
//   VELTORA_TEST_LAUNCHER     words put before the program (e.g. "wine")
//   VELTORA_TEST_WINEPREFIX   a booted Wine prefix: each Station runs in a copy
//                             of its own; the device paths of the ports file
//                             are offered to the service as COM ports mapped
//                             through HKLM\Software\Wine\Ports, and the paths
//                             it is given are Z:\ paths.
bool UnderWine();

// Forks a child that runs `child` (which ends in exec or _exit and may not
// allocate); the child is killed when the test process ends, however it ends.
pid_t Spawn(const std::function<void()>& child);

// The processes whose program file lies in `folder` (or below it).
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder);

// The resident set of a process in KiB (VmRSS); -1 when it cannot be read.
long RssKiB(pid_t pid);

class Station {
 public:
  explicit Station(Options opts = {});
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const std::string& programDir() const { return prog_.path(); }
  std::string driveC() const { return drives_.path() + "/C"; }
  std::string driveD() const { return drives_.path() + "/D"; }
  const std::string& portsFile() const { return portsFile_; }
  std::string file(const std::string& name) const { return prog_.path() + "/" + name; }
  // The first API port the service is offered (tests may hold it to force the next).
  const std::vector<int>& apiPorts() const { return apiPorts_; }
  std::string frontEndArgsFile() const { return prog_.path() + "/interface/args.txt"; }

  // The child is killed when the test process ends, however it ends.
  void start();
  // Under Wine: the COM name the service is offered for a device path of the
  // ports file (empty when the path was not listed yet).
  std::string comName(const std::string& devicePath) const;
  // Under Wine: the station's own prefix (made on first use; empty otherwise),
  // so that a test can set it up before start().
  const std::string& winePrefix();
  // SIGTERM, then SIGKILL after a grace period; returns the exit status seen.
  // Then, as kill() and the destructor do, ends every process still running a
  // program of the program folder (a front end the service left behind).
  int stop();
  // SIGKILL at once (no grace); returns the exit status seen.
  int kill();
  // Waits for the child to end by itself; -1 when it did not within the
  // deadline (scaled, as every wait here).
  int waitExit(std::chrono::milliseconds deadline = kWaitDeadline);
  bool running();
  std::string out() const;  // captured standard output
  std::string err() const;  // captured standard error
  pid_t pid() const { return pid_; }
  // When start() forked the child, after it had prepared everything.
  std::chrono::steady_clock::time_point forkedAt() const { return forkedAt_; }

 private:
  Options opts_;
  TempDir prog_;
  TempDir drives_;
  TempDir work_;
  std::string portsFile_;
  std::vector<int> apiPorts_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::chrono::steady_clock::time_point forkedAt_{};

  // Under Wine: the prefix of this station and the thread that keeps the
  // service's ports file (COM names) and the COM links in step with portsFile_.
  struct WinePorts;
  void endProgramsOfFolder();
  void endWine();
  void killWine();
  std::string winePrefix_;
  WinePorts* winePorts_ = nullptr;
};

}  // namespace veltora::test
