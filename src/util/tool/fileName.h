// Rules for names that come from outside and become file names: what
// Windows forbids in a name, and how it resolves one (case, trailing dots
// and blanks, short 8.3 forms, device names), so that a name can be judged
// as the file system will take it.
#pragma once

#include <string>
#include <string_view>

namespace veltora::tool {

// Why one element of a path (no separators) cannot be a Windows file name:
// empty, a character Windows forbids (< > : " / \ | ? * and controls, DEL),
// or a last character that Windows drops (a dot or a blank). Empty when it can.
std::string NameElementProblem(std::string_view element);

// True when the text holds a bidirectional control (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which makes a name read otherwise
// than it is.
bool HasBidiControl(std::string_view text);

// True when the text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// The element as Windows matches it against existing names: trailing dots
// and blanks dropped, letters folded to small ones (also the two letters
// whose capitals are ASCII: dotless i and long s).
std::string WindowsNameKey(std::string_view element);

// A device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, also
// with an extension or trailing blanks), which Windows opens as the device.
bool ReservedDeviceName(std::string_view element);

// "~" followed by a digit: the form of a generated short name, which may
// stand for another, longer name.
bool ShortNameForm(std::string_view element);

}  // namespace veltora::tool
