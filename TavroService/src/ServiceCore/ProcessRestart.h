#pragma once

#include <functional>

// The deliberate end of the service process after a change that needs a fresh start (terminal mode entered or
// left, configuration reset): the loggers are flushed and the process exits at once with code 0, without a
// STOPPED report, so the supervisor starts it again as Windows recovery does.
namespace ProcessRestart {

void restartNow();

// Tests that drive the service object in their own process replace the exit; an empty function restores it.
void setHandlerForTests(std::function<void()> handler);

} // namespace ProcessRestart
