#pragma once

#include <string>

// The process's console and its code pages. A program here inherits its parent's terminal as its standard
// streams, so there is nothing to attach or reopen, and the code page is the C locale's character set.
namespace platform::console {

// The UTF-8 code page number.
inline constexpr unsigned utf8CodePage = 65001;

// Whether the process has its parent's console: a terminal on standard input, output or error. The streams stay
// as they were inherited. false with the last error set (InvalidHandle) when none of them is a terminal.
bool attachParentConsole();

// Switching the console's output code page is the terminal's business here: always true, nothing changes.
bool setOutputCodePage(unsigned codePage);

// The ANSI code page: utf8CodePage when the current C locale's character set is UTF-8, else 0 (no number).
unsigned ansiCodePage();

// The current C locale's character set by name, e.g. "UTF-8" or "ANSI_X3.4-1968".
std::string ansiCodePageName();

} // namespace platform::console
