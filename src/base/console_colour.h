#pragma once
// Whether the console shows the terminal's colour codes (one implementation per platform).
namespace brivane {

// True when text written to fd may carry colour codes: a terminal, or a pipe or a file, which
// get the same bytes on every platform. False for a console that would print the codes as they
// are (a Windows console without virtual terminal sequences): WriteToConsole then drops them.
bool ConsoleShowsColour(int fd);

}  // namespace brivane
