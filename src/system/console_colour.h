#pragma once
// What the console can show: the terminal's colour codes, and how wide it is (one implementation
// per platform); and whether the user wants colour at all.
#include <optional>
#include <string>

namespace brivane {

// The conventions of other command-line tools: NO_COLOR set to anything but an empty text
// (no-color.org), or TERM=dumb, asks for no colour codes on the console.
bool ColourWantedBy(const std::optional<std::string>& no_color, const std::optional<std::string>& term);
// The same for this process's environment, read once.
bool ColourWanted();

// True when text written to fd may carry colour codes: a terminal, or a pipe or a file, which
// get the same bytes on every platform. False for a console that would print the codes as they
// are (a Windows console without virtual terminal sequences): WriteToConsole then drops them.
bool ConsoleShowsColour(int fd);

// The width in columns of the terminal (or Windows console) that fd writes to; 0 when fd writes
// to anything else (a pipe, a file).
int TerminalColumns(int fd);

}  // namespace brivane
