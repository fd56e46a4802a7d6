#pragma once

#include <functional>
#include <optional>

// Where the client's command-line replies end the run: the event loop's exit with the reply's code. Tests that
// drive the client's classes in their own process put a handler of their own in its place.
namespace ClientExit {

void exit(int code);

// true once a run's end was asked for.
bool requested();

// The code of the last end asked for, as the event loop would end with it. An end asked for before the event loop runs
// (a command-line error found at the first connection, made while the window is built) is not seen by the loop: the
// entry ends with it.
std::optional<int> requestedCode();

// An empty handler restores the event loop's exit.
void setHandler(std::function<void(int)> handler);

} // namespace ClientExit
