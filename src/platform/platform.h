// Operating-system layer: one small interface per facility the service needs
// from the machine. Nothing else in the service talks to the OS directly.
//
// Environment (Linux):
//   VELTORA_MESSAGE_BOX=ok   message boxes answer OK (tests of the exit paths)
//   VELTORA_DRIVE_C / _D     folders that stand for drives C: and D:
//   VELTORA_PORTS_FILE       port list file (one device path a line, " ch340" marks an adapter)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::platform {

// Writes all of `text` to a descriptor, going on after short writes and
// interrupts. False when the descriptor refuses.
bool WriteAll(int fd, std::string_view text);

// Modal "Fatal Error" box with an OK button. True only when it was answered OK.
bool MessageBoxOk(const std::string& text);

// Logical processors available to this process.
int ProcessorCount();

// The operating system's version record, as the version check reads it.
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};
// Empty with the reason in `err` where the machine has no such version.
std::optional<OsVersion> ReadOsVersion(std::string& err);

// Keep the system and display awake / let them sleep again. False on failure.
bool KeepAwake();
bool ReleaseAwake();

// Hide the console window. False on failure.
bool HideConsole();

// Set the hidden attribute of a file. False on failure.
bool SetHidden(const std::string& path);

// Folder of the running program file, without trailing slash; empty on failure.
std::string ProgramFolder();

// Root folder of drive 'C' or 'D' (no trailing slash), empty when the drive
// does not exist.
std::string DriveRoot(char drive);
// The folder that stands for drive 'C' or 'D' whether it exists or not (no
// trailing slash); empty for other letters and for an unset D:.
std::string DrivePath(char drive);

// Every serial port of the machine, and the ones on CH340 USB adapters.
std::vector<std::string> SerialPortList();
std::vector<std::string> Ch340PortList();

// Child processes: started with no inherited descriptors but 0-2, in their own
// process group, ended with the service however it ends (on Linux by the
// parent-death signal, on Windows by their job object). Returns the pid, or
// -1 with the reason in `err`.
int SpawnProcess(const std::string& program, const std::vector<std::string>& args, std::string& err);
// Kill the process group of a spawned child and reap it.
void KillProcess(int pid);
// Wait for a spawned child to end and reap it. True with its exit status;
// false with the reason when it ended by a signal, was killed through
// KillProcess or is not a running child.
bool WaitProcess(int pid, int& status, std::string& err);
// Kill every child still running (shutdown).
void KillAllChildren();
// Starts a program in a session of its own that outlives the service: no
// inherited descriptors but 0-2, never killed at shutdown, reaped when it
// ends. Returns the pid, or -1 with the reason in `err`.
int SpawnDetached(const std::string& program, const std::vector<std::string>& args, std::string& err);

}  // namespace veltora::platform
