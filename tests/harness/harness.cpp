/*
 * Implements the end-to-end harness: temporary folders, file and digest helpers, free loopback
 * ports, scaled polling waits, and one long-lived forking thread whose children die with the test
 * process. Station copies the service into a temporary program folder, builds the child's
 * environment and arguments, and forks it with standard output and error sent to files in its work
 * folder. Under Wine each Station also gets its own prefix copy and a thread that mirrors the
 * simulators' ports file as COM names. stop() and kill() end the service, then any program still
 * running from the program folder, then the prefix's wineserver; the destructor also joins the
 * mirroring thread.
 */
#include "harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELTORA_BINARY
#error "VELTORA_BINARY must name the built service"
#endif
#ifndef VELTORA_FAKE_FRONTEND
#error "VELTORA_FAKE_FRONTEND must name the fake front-end program"
#endif

namespace fs = std::filesystem;

namespace veltora::test {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty; otherwise the folder goes under /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated buffer rather than
  // the string's own data.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Every error lands in ec and is ignored, so a destructor never throws over a folder it cannot
  // clean.
  std::error_code ec;
  // A test may have made a folder read-only; give permissions back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator visits only entries below the root, so the root's own permissions are restored
  // separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Each byte becomes two digits, high nibble first; SHA-256 gives len 32, hence 64 characters.
std::string Sha256UpperHex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 0xF];
  }
  return hex;
}

std::vector<int> FreePorts(int n) {
  std::vector<int> fds, ports;
  // All n sockets stay bound until the loop ends, so the kernel hands out n distinct ports;
  // another program may still take one after they are closed.
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  // The deadline is scaled once up front: 20 s with a factor of 3 waits up to 60 s.
  const auto end = start + Scaled(deadline);
  for (;;) {
    // The condition is tested before the clock, so one that holds at the last poll still counts as
    // met.
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      std::fprintf(stderr, "WaitFor: not met after %.1f s (%.1f s x deadline factor %.2g)\n", Seconds(now - start),
                   Seconds(deadline), DeadlineFactor());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Forks on one thread that lives as long as the test process: the children's
// death signal fires when the forking thread ends, not only the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner;  // never destroyed: its thread outlives main
    return *s;
  }
  // Passes the job to the loop thread through pointers to this frame's locals; they stay valid
  // because Fork blocks until the loop sets done.
  pid_t Fork(const std::function<void()>& child) {
    std::unique_lock<std::mutex> lk(mu_);
    // One job at a time: a second caller waits here until the previous job is cleared.
    idle_.wait(lk, [this] { return job_ == nullptr; });
    pid_t pid = -1;
    bool done = false;
    job_ = &child;
    result_ = &pid;
    done_ = &done;
    wake_.notify_all();
    idle_.wait(lk, [&done] { return done; });
    return pid;
  }

 private:
  Spawner() { std::thread([this] { Loop(); }).detach(); }
  // The mutex is held throughout except while waiting for a job, so fork runs with it locked and
  // the child only runs the job and exits.
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [this] { return job_ != nullptr; });
      const pid_t parent = getpid();
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended between fork and prctl.
        if (getppid() != parent) _exit(125);
        (*job_)();
        // Reached only if the job returns instead of calling exec or _exit.
        _exit(127);
      }
      *result_ = pid;
      *done_ = true;
      // Clearing the job lets a queued Fork pass its idle wait; notify_all wakes both the finished
      // caller and the queued one.
      job_ = nullptr;
      idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  const std::function<void()>* job_ = nullptr;
  pid_t* result_ = nullptr;
  bool* done_ = nullptr;
};

}  // namespace

pid_t Spawn(const std::function<void()>& child) { return Spawner::Get().Fork(child); }

namespace {

// An unset variable and an empty one read the same.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Splits on whitespace, so a launcher of "wine" becomes one word placed before the program.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The service program and the front-end stand-in to install.
std::string ServiceProgram() {
  std::string p = Env("VELTORA_TEST_SERVICE");
  return p.empty() ? VELTORA_BINARY : p;
}
std::string FrontEndProgram() {
  std::string p = Env("VELTORA_TEST_FRONTEND");
  return p.empty() ? VELTORA_FAKE_FRONTEND : p;
}

// A Unix path as a Windows program under Wine names it (drive Z: is "/").
std::string WinePath(const std::string& path) {
  // For example /tmp/vt-x/C becomes Z:\tmp\vt-x\C.
  std::string w = "Z:" + path;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

// The zone in the POSIX form that both Wine (through the C library) and the
// Windows C runtime read: the runtime takes TZ literally and reads a zone name
// such as Asia/Shanghai as UTC.
std::string WineZone(const std::string& tz) {
  // Zones not in the table pass through unchanged; Asia/Shanghai becomes CST-8.
  static const std::map<std::string, std::string> posix = {{"Asia/Shanghai", "CST-8"}, {"UTC", "UTC0"}};
  auto it = posix.find(tz);
  return it == posix.end() ? tz : it->second;
}

// COM names offered under Wine: COM1 upwards, one per device path. They take
// the names Wine would give the machine's own serial ports, which move behind
// them, so a service that finds its box on the first port probes none of those.
constexpr int kFirstCom = 1;
// With kFirstCom 1 this offers COM1 through COM8.
constexpr int kComCount = 8;

// A copy of the booted template: files hard-linked (Wine replaces what it
// changes), the registry files copied, since each station writes its own.
void CopyPrefix(const std::string& from, const std::string& to, const std::string& linkDir) {
  // Hard links share file contents with the template, which is why the registry files are then
  // replaced by real copies.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) {
    if (!fs::exists(from + "/" + reg)) continue;
    fs::remove(to + "/" + reg);
    fs::copy_file(from + "/" + reg, to + "/" + reg);
  }
  // Wine reads the Ports key when its server starts: every COM name points
  // at a link of this station, which follows the simulators' terminals.
  std::ofstream reg(to + "/system.reg", std::ios::app | std::ios::binary);
  reg << "\n[Software\\\\Wine\\\\Ports] 1700000000\n";
  // Each COMn points at linkDir/comn, which may not exist until a pass creates the link.
  for (int i = 0; i < kComCount; ++i)
    reg << "\"COM" << kFirstCom + i << "\"=\"" << linkDir << "/com" << kFirstCom + i << "\"\n";
}

}  // namespace

bool UnderWine() { return !Env("VELTORA_TEST_WINEPREFIX").empty(); }

// Keeps the service's ports file (COM names) and the COM links in step with
// the ports file that the simulators write (device paths).
struct Station::WinePorts {
  // Paths of the simulators' file, the service's COM-name file, and the folder holding the com
  // links.
  std::string simFile, serviceFile, linkDir;
  mutable std::mutex mu;
  std::map<std::string, int> com;  // device path -> COM number
  // Starts as "-" so the first pass always writes, even when the simulators' file is empty.
  std::string written = "-";
  std::atomic<bool> stop{false};
  std::thread thread;

  // Reads the simulators' file line by line; the first word is a device path, which gets the next
  // COM number in order of first appearance.
  void pass() {
    std::istringstream in(ReadFile(simFile));
    std::string text;
    std::lock_guard<std::mutex> g(mu);
    for (std::string line; std::getline(in, line);) {
      auto words = Words(line);
      if (words.empty()) continue;
      const std::string& path = words[0];
      auto it = com.find(path);
      if (it == com.end()) {
        // Once eight paths have numbers, further new paths are left out of the service's file.
        if (com.size() >= static_cast<std::size_t>(kComCount)) continue;
        it = com.emplace(path, kFirstCom + static_cast<int>(com.size())).first;
        std::string link = linkDir + "/com" + std::to_string(it->second);
        std::error_code ec;
        // The link is made under a .new name and renamed over the old one, so the COM name never
        // points nowhere mid-update.
        fs::create_symlink(path, link + ".new", ec);
        fs::rename(link + ".new", link, ec);
      }
      // A trailing ch340 word is carried over: a line "/dev/pts/3 ch340" seen first becomes "COM1
      // ch340".
      text += "COM" + std::to_string(it->second) + (words.size() > 1 && words.back() == "ch340" ? " ch340" : "") + "\n";
    }
    // Unchanged text is not rewritten; changed text goes through a temporary file and rename, so
    // the service never reads a half-written list.
    if (text == written) return;
    WriteFile(serviceFile + ".tmp", text);
    std::rename((serviceFile + ".tmp").c_str(), serviceFile.c_str());
    written = text;
  }
};

// The service keeps its own file name and gets owner read, write and execute permissions; the
// front end keeps its source's extension.
Station::Station(Options opts) : opts_(std::move(opts)), prog_("vt-prog"), drives_("vt-drives"), work_("vt-work") {
  const std::string service = ServiceProgram();
  const std::string name = fs::path(service).filename().string();
  fs::copy_file(service, prog_.path() + "/" + name);
  fs::permissions(prog_.path() + "/" + name, fs::perms::owner_all);
  fs::create_directories(driveC());
  fs::create_directories(driveD());
  portsFile_ = drives_.path() + "/ports.txt";
  WriteFile(portsFile_, "");
  if (opts_.fakeFrontEnd) {
    const std::string frontEnd = FrontEndProgram();
    const std::string target = prog_.path() + "/interface/PordaneSystem" + fs::path(frontEnd).extension().string();
    fs::create_directories(prog_.path() + "/interface");
    fs::copy_file(frontEnd, target);
    fs::permissions(target, fs::perms::owner_all);
  }
  // Three ports fixed for the Station's life, so restarts offer the same API ports.
  apiPorts_ = FreePorts(3);
}

// Stops the service before joining the ports thread and killing the wineserver.
Station::~Station() {
  if (pid_ > 0) stop();
  endProgramsOfFolder();
  endWine();
}

// Scans numeric /proc entries and reads each exe link; links that cannot be read are skipped.
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
  // The trailing slash keeps a sibling folder sharing the same leading characters from matching.
  const std::string prefix = folder + "/";
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", rec).string();
    if (!rec && exe.compare(0, prefix.size(), prefix) == 0) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

void Station::endProgramsOfFolder() {
  for (pid_t pid : ProcessesRunningFrom(prog_.path())) ::kill(pid, SIGKILL);
}

// Copies the template only once per Station; when not under Wine the prefix stays empty.
const std::string& Station::winePrefix() {
  if (winePrefix_.empty() && UnderWine()) {
    const std::string linkDir = drives_.path() + "/com";
    fs::create_directories(linkDir);
    CopyPrefix(Env("VELTORA_TEST_WINEPREFIX"), drives_.path() + "/wine", linkDir);
    winePrefix_ = drives_.path() + "/wine";
  }
  return winePrefix_;
}

std::string Station::comName(const std::string& devicePath) const {
  if (!winePorts_) return "";
  std::lock_guard<std::mutex> g(winePorts_->mu);
  auto it = winePorts_->com.find(devicePath);
  return it == winePorts_->com.end() ? "" : "COM" + std::to_string(it->second);
}

// Ends every Wine process of this station's prefix and its server.
void Station::endWine() {
  // The thread holds a raw pointer to the struct, so it is stopped and joined before the delete.
  if (winePorts_) {
    winePorts_->stop = true;
    if (winePorts_->thread.joinable()) winePorts_->thread.join();
    delete winePorts_;
    winePorts_ = nullptr;
  }
  killWine();
}

void Station::killWine() {
  if (winePrefix_.empty()) return;
  // The station's prefix is appended after the inherited variables; all vectors are built before
  // Spawn since the child may not allocate.
  std::string env = "WINEPREFIX=" + winePrefix_;
  std::vector<char*> argv{const_cast<char*>("wineserver"), const_cast<char*>("-k"), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t pid = Spawn([&] {
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  });
  int st = 0;
  // Blocks until wineserver -k finishes, so later steps see the prefix's processes gone.
  if (pid > 0) waitpid(pid, &st, 0);
}

void Station::start() {
  std::string outPath = work_.path() + "/stdout.txt";
  std::string errPath = work_.path() + "/stderr.txt";
  // Options.workDir wins over the temporary work folder.
  std::string wd = opts_.workDir.empty() ? work_.path() : opts_.workDir;

  std::map<std::string, std::string> env;
  // Starts from the test process's own environment; later assignments override it and the test's
  // extra variables are applied last.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TZ"] = opts_.tz;
  env["VELTORA_DRIVE_C"] = driveC();
  env["VELTORA_DRIVE_D"] = driveD();
  env["VELTORA_PORTS_FILE"] = portsFile_;
  env["VELTORA_API_PORTS"] = std::to_string(apiPorts_[0]) + "," + std::to_string(apiPorts_[1]) + "," + std::to_string(apiPorts_[2]);
  // A fresh diagnostics port on every start, unlike the API ports.
  env["VELTORA_DIAG_PORT"] = std::to_string(FreePorts(1)[0]);
  // The message-box variable reaches the child only when a test sets it in Options.env.
  env.erase("VELTORA_MESSAGE_BOX");
  env["VELTORA_TEST_OWNER"] = std::to_string(getpid());  // the fake front end ends with the test
  for (const auto& [k, v] : opts_.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  if (UnderWine()) {
    // The prefix lies at drives/wine, so this is the drives/com folder CopyPrefix wrote into the
    // registry.
    const std::string linkDir = fs::path(winePrefix()).parent_path().string() + "/com";
    // Created once per Station and kept across restarts; the first pass runs synchronously so the
    // service's ports file exists before the child starts.
    if (!winePorts_) {
      winePorts_ = new WinePorts;
      winePorts_->simFile = portsFile_;
      winePorts_->serviceFile = drives_.path() + "/ports-com.txt";
      winePorts_->linkDir = linkDir;
      winePorts_->pass();
      winePorts_->thread = std::thread([w = winePorts_] {
        while (!w->stop) {
          w->pass();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    env["TZ"] = WineZone(opts_.tz);
    env["WINEPREFIX"] = winePrefix_;
    env["WINEDEBUG"] = "-all";
    // An empty value for these two DLLs disables them.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["VELTORA_DRIVE_C"] = WinePath(driveC());
    env["VELTORA_DRIVE_D"] = WinePath(driveD());
    env["VELTORA_PORTS_FILE"] = WinePath(winePorts_->serviceFile);
    // The test's own variables are reapplied after the Wine rewrites so they still win.
    for (const auto& [k, v] : opts_.env) env[k] = v;
    envs.clear();
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  }

  std::vector<std::string> args;
  std::string program = prog_.path() + "/" + fs::path(ServiceProgram()).filename().string();
  // Options.taskset {"0,1"} gives the command taskset -c 0,1 followed by any launcher words and
  // the program.
  if (!opts_.taskset.empty()) {
    args = {"taskset", "-c"};
    args.insert(args.end(), opts_.taskset.begin(), opts_.taskset.end());
  }
  for (const auto& w : Words(Env("VELTORA_TEST_LAUNCHER"))) args.push_back(w);
  args.push_back(program);

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  rlimit nofile{opts_.nofileSoft, opts_.nofileHard};
  const bool limit = opts_.nofileHard > 0;
  forkedAt_ = std::chrono::steady_clock::now();
  // The child opens the capture files with truncation, so out() and err() cover only the latest
  // run; 127 means chdir or exec failed, 126 that the descriptor limit could not be set.
  pid_ = Spawn([&] {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    if (chdir(wd.c_str()) != 0) _exit(127);
    if (limit && setrlimit(RLIMIT_NOFILE, &nofile) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  });
}

long RssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  // strtol skips the spaces after the field name and stops at the kB unit.
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

bool Station::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // WNOHANG reaps the child without blocking; the status is kept in status_ for later calls.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported as 128 plus the signal, so SIGKILL gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return true;
}

int Station::waitExit(std::chrono::milliseconds deadline) {
  if (!WaitFor([this] { return !running(); }, deadline)) return -1;
  return status_;
}

int Station::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Each grace period is ten seconds before scaling; SIGKILL is sent only if the child is still
    // unreaped.
    if (waitExit(std::chrono::seconds(10)) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::seconds(10));
    }
  }
  endProgramsOfFolder();
  killWine();  // the front end and Wine's own processes of this station
  return status_;
}

int Station::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(20));
  }
  endProgramsOfFolder();
  killWine();
  return status_;
}

bool SetImmutable(const std::string& path, bool on) {
  // O_RDONLY also opens folders; O_NONBLOCK keeps the open from blocking on a special file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Reads the current flags first so only the immutable bit changes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Both read the files start() created in the work folder, so they are empty before the first
// start.
std::string Station::out() const { return ReadFile(work_.path() + "/stdout.txt"); }
std::string Station::err() const { return ReadFile(work_.path() + "/stderr.txt"); }

}  // namespace veltora::test
