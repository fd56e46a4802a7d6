#pragma once

#include <functional>

// Where the client's command-line replies end the run: the event loop's exit with the reply's code. Tests that
// drive the client's classes in their own process put a handler of their own in its place.
namespace ClientExit {

void exit(int code);

// true once a run's end was asked for.
bool requested();

// An empty handler restores the event loop's exit.
void setHandler(std::function<void(int)> handler);

} // namespace ClientExit
