#include "platform/windows/win.h"
// After windows.h:
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/ports_detail.h"

namespace veltora::platform {
namespace {

// The data of every value under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
std::vector<std::string> serialCommValues() {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return out;  // no serial port at all: the key is missing
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256;
    wchar_t data[256];
    DWORD dataLen = sizeof data;
    DWORD type = 0;
    LSTATUS rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    out.push_back(win::Narrow(std::wstring_view(data, dataLen / sizeof(wchar_t))));
  }
  RegCloseKey(key);
  return out;
}

// Friendly names of the present devices of the ports class, e.g.
// "USB-SERIAL CH340 (COM7)": the rows a query of the device list gives.
std::vector<std::string> portDeviceNames() {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    wchar_t buf[512];
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<BYTE*>(buf),
                                          sizeof buf - sizeof(wchar_t), nullptr) &&
        type == REG_SZ) {
      buf[511] = L'\0';
      out.push_back(win::Narrow(buf));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

const char* portsFile() {
  const char* f = std::getenv("VELTORA_PORTS_FILE");
  return f != nullptr && *f != '\0' ? f : nullptr;
}

}  // namespace

std::vector<std::string> SerialPortList() {
  if (const char* f = portsFile()) return detail::PortsFromFile(f, false);
  return detail::PortsFromSerialComm(serialCommValues());
}

std::vector<std::string> Ch340PortList() {
  if (const char* f = portsFile()) return detail::PortsFromFile(f, true);
  return detail::Ch340FromDeviceNames(portDeviceNames());
}

}  // namespace veltora::platform
