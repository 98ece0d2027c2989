// Children run each in a job object of their own: killing the job ends the
// child with everything it started, and a service that dies takes them along.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace veltora::platform {
namespace {

struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};

std::mutex gChildrenLock;
std::map<int, Child> gChildren;

// The name as given, or with ".exe" when it has no extension of its own and
// only that file is there (the search Windows itself makes).
std::wstring programPath(const std::string& program) {
  std::wstring path = win::WidePath(program);
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (file.find(L'.') == std::wstring::npos && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetFileAttributesW((path + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
    path += L".exe";
  return path;
}

// Starts the program with only the standard handles inherited. The thread is
// left suspended when `suspended` is set.
bool start(const std::string& program, const std::vector<std::string>& args, DWORD flags, PROCESS_INFORMATION& pi,
           std::string& err) {
  std::wstring path = programPath(program);
  std::vector<std::wstring> wargs;
  for (const auto& a : args) wargs.push_back(win::Widen(a));
  std::wstring line = detail::CommandLine(path, wargs);

  HANDLE std3[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherit;
  for (HANDLE h : std3) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
    if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherit.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = !inherit.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                            inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (haveList) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std3[0];
    si.StartupInfo.hStdOutput = std3[1];
    si.StartupInfo.hStdError = std3[2];
    si.lpAttributeList = attrs;
  }
  BOOL ok = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, haveList ? TRUE : FALSE,
                           flags | CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                           nullptr, &si.StartupInfo, &pi);
  DWORD code = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    err = win::ErrorText(code);
    return false;
  }
  return true;
}

}  // namespace

int SpawnProcess(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
  }
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (!start(program, args, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, pi, err)) {
    if (job != nullptr) CloseHandle(job);
    return -1;
  }
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
    // A system that refuses nested jobs: the child alone is killed then.
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  const int pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard<std::mutex> g(gChildrenLock);
  gChildren[pid] = Child{pi.hProcess, job};
  return pid;
}

void KillProcess(int pid) {
  Child c;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    auto it = gChildren.find(pid);
    if (it == gChildren.end()) return;
    c = it->second;
    gChildren.erase(it);
  }
  if (c.job != nullptr) TerminateJobObject(c.job, 1);
  TerminateProcess(c.process, 1);
  WaitForSingleObject(c.process, 5000);
  CloseHandle(c.process);
  if (c.job != nullptr) CloseHandle(c.job);
}

bool WaitProcess(int pid, int& status, std::string& err) {
  HANDLE own = nullptr;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    auto it = gChildren.find(pid);
    if (it == gChildren.end()) {
      err = "not a running child";
      return false;
    }
    // A handle of our own: KillProcess may close the table's meanwhile.
    if (!DuplicateHandle(GetCurrentProcess(), it->second.process, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      err = win::ErrorText(GetLastError());
      return false;
    }
  }
  WaitForSingleObject(own, INFINITE);
  DWORD code = 0;
  BOOL haveCode = GetExitCodeProcess(own, &code);
  CloseHandle(own);
  Child c;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    auto it = gChildren.find(pid);
    if (it == gChildren.end()) {
      err = "killed";
      return false;
    }
    c = it->second;
    gChildren.erase(it);
  }
  CloseHandle(c.process);
  if (c.job != nullptr) CloseHandle(c.job);  // ends whatever the child left running
  if (!haveCode) {
    err = "exit status unknown";
    return false;
  }
  status = static_cast<int>(code);
  return true;
}

void KillAllChildren() {
  std::vector<int> pids;
  {
    std::lock_guard<std::mutex> g(gChildrenLock);
    for (const auto& [pid, c] : gChildren) pids.push_back(pid);
  }
  for (int pid : pids) KillProcess(pid);
}

int SpawnDetached(const std::string& program, const std::vector<std::string>& args, std::string& err) {
  PROCESS_INFORMATION pi{};
  // Out of any job of ours: the shutdown that follows must leave it running.
  if (!start(program, args, CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, pi, err)) {
    std::string first = err;
    if (!start(program, args, CREATE_NEW_PROCESS_GROUP, pi, err)) {
      err = first;
      return -1;
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace veltora::platform
