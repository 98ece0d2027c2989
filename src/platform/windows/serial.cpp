// COM ports through overlapped I/O, so that Close can end a read or write
// that is waiting on the line.
#include "platform/serial.h"
#include "platform/serial_detail.h"

#include <algorithm>

#include "platform/windows/win.h"

namespace veltora::platform {
namespace {

bool supportedBaud(int baud) {
  static const int table[] = {1200,   2400,   4800,   9600,   19200,  38400,   57600,   115200,
                              230400, 460800, 500000, 576000, 921600, 1000000, 1500000, 2000000};
  return std::find(std::begin(table), std::end(table), baud) != std::end(table);
}

// "COM5" (any case) or a device path as given.
std::string deviceKey(const std::string& name) {
  std::string key = name;
  if (key.rfind("\\\\.\\", 0) == 0) key = key.substr(4);
  for (auto& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return key;
}

std::string lastError(const char* what) { return std::string(what) + ": " + win::ErrorText(GetLastError()); }

std::string configure(HANDLE h, int baud, const SerialTimeouts& t) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return lastError("not a serial port");
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  // No flow control of any kind: 0x11 and 0x13 are data.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // Lines raised as an open port on Linux leaves them.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(h, &dcb)) return lastError("settings refused");
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = static_cast<DWORD>(std::max(1, t.intervalMs));
  to.ReadTotalTimeoutMultiplier = static_cast<DWORD>(std::max(0, t.perByteMs));
  to.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(1, t.constantMs));
  // Writes are timed by the caller's wait.
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(h, &to)) return lastError("time-outs refused");
  (void)SetupComm(h, 4096, 4096);
  (void)PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  return {};
}

// Waits for an overlapped call, or for Close. True when the call ended by
// itself; `moved` and `error` hold its outcome.
enum class Waited { done, failed, closed, timedOut };
Waited finish(HANDLE port, HANDLE wake, OVERLAPPED& ov, DWORD ms, DWORD& moved, DWORD& error) {
  HANDLE both[2] = {ov.hEvent, wake};
  DWORD w = WaitForMultipleObjects(2, both, FALSE, ms);
  Waited how = w == WAIT_OBJECT_0 ? Waited::done : w == WAIT_OBJECT_0 + 1 ? Waited::closed : Waited::timedOut;
  if (how != Waited::done) CancelIoEx(port, &ov);
  // The call owns the buffer until its result is taken.
  if (GetOverlappedResult(port, &ov, &moved, TRUE)) return how;
  error = GetLastError();
  if (how == Waited::done) return Waited::failed;
  return how;
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::Open(const std::string& name, int baud, std::string& err,
                                             SerialTimeouts timeouts) {
  err.clear();
  if (!supportedBaud(baud)) {
    err = "unsupported baud rate " + std::to_string(baud);
    return nullptr;
  }
  const std::string key = deviceKey(name);
  if (!detail::ClaimPort(key)) {
    err = "port is in use";
    return nullptr;
  }
  auto unregister = [key] { detail::ReleasePort(key); };
  // \\.\ reaches COM10 and above, and every other device name.
  std::wstring path = win::Widen("\\\\.\\" + key);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    err = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? "port is in use"
                                                                         : "open: " + win::ErrorText(code);
    unregister();
    return nullptr;
  }
  if (std::string why = configure(h, baud, timeouts); !why.empty()) {
    err = why;
    CloseHandle(h);
    unregister();
    return nullptr;
  }
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    err = lastError("event");
    CloseHandle(h);
    unregister();
    return nullptr;
  }
  return std::shared_ptr<SerialPort>(
      new SerialPort(name, key, win::AddHandle(h), win::AddHandle(wake), baud, timeouts));
}

SerialPort::~SerialPort() {
  (void)Close();
  CloseHandle(win::GetHandle(wake_));
  win::RemoveHandle(wake_);
}

IoResult SerialPort::Read(std::uint8_t* buf, std::size_t cap) {
  if (!enter()) return {IoStatus::closed, 0, "port closed"};
  HANDLE port = win::GetHandle(fd_);
  HANDLE wake = win::GetHandle(wake_);
  IoResult r;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    leave();
    return {IoStatus::error, 0, lastError("event")};
  }
  DWORD want = cap > 65536 ? 65536 : static_cast<DWORD>(cap);
  DWORD got = 0;
  DWORD error = 0;
  Waited how = Waited::done;
  if (!::ReadFile(port, buf, want, &got, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = 0;
      // The driver ends the read by the port's time-outs; the margin only
      // guards against one that does not.
      DWORD limit = static_cast<DWORD>(timeouts_.perByteMs) * want + static_cast<DWORD>(timeouts_.constantMs) + 1000;
      how = finish(port, wake, ov, limit, got, error);
    } else {
      how = Waited::failed;
    }
  } else {
    GetOverlappedResult(port, &ov, &got, FALSE);
  }
  CloseHandle(ov.hEvent);
  // Wine ends a read that its time-outs cut short with a time-out status;
  // Windows ends it with success and no bytes.
  if (how == Waited::failed && (error == WAIT_TIMEOUT || error == ERROR_TIMEOUT)) how = Waited::done;
  r.count = got;
  if (how == Waited::closed && got == 0) r = {IoStatus::closed, 0, "port closed"};
  // A pulled adapter fails every read: the caller counts the errors.
  if (how == Waited::failed && got == 0) r = {IoStatus::error, 0, "read: " + win::ErrorText(error)};
  leave();
  return r;
}

IoResult SerialPort::Write(std::span<const std::uint8_t> data) {
  if (!enter()) return {IoStatus::closed, 0, "port closed"};
  HANDLE port = win::GetHandle(fd_);
  HANDLE wake = win::GetHandle(wake_);
  IoResult r;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    leave();
    return {IoStatus::error, 0, lastError("event")};
  }
  // Ten bits per byte on the line, plus a second for a slow driver.
  DWORD transfer = static_cast<DWORD>(data.size() * 10 * 1000 / static_cast<std::size_t>(baud_) + 1000);
  DWORD moved = 0;
  DWORD error = 0;
  Waited how = Waited::done;
  if (!::WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &moved, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      error = 0;
      how = finish(port, wake, ov, transfer, moved, error);
    } else {
      how = Waited::failed;
    }
  } else {
    GetOverlappedResult(port, &ov, &moved, FALSE);
  }
  CloseHandle(ov.hEvent);
  r.count = moved;
  if (how == Waited::closed) r = {IoStatus::closed, moved, "port closed"};
  else if (how == Waited::timedOut) r = {IoStatus::error, moved, "write timed out"};
  else if (how == Waited::failed) r = {IoStatus::error, moved, "write: " + win::ErrorText(error)};
  else if (moved < data.size()) r = {IoStatus::error, moved, "write timed out"};
  leave();
  return r;
}

std::string SerialPort::Close() {
  {
    std::unique_lock<std::mutex> g(gate_);
    if (closed_.exchange(true)) return "port already closed";
    SetEvent(win::GetHandle(wake_));
    idle_.wait(g, [this] { return inFlight_ == 0; });
  }
  std::string err;
  if (!CloseHandle(win::GetHandle(fd_))) err = lastError("close");
  win::RemoveHandle(fd_);
  detail::ReleasePort(key_);
  return err;
}

}  // namespace veltora::platform
