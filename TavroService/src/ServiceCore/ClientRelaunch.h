#pragma once

#include <QObject>
#include <chrono>

// After an update the installer leaves the machine value "needClientRestart" set when a tray client was running:
// the service starts the tray again for the active session's user and clears the request a while later, whether
// the start worked or not.
class ClientRelaunch {
public:
    static constexpr std::chrono::milliseconds defaultClearDelay{20000};

    // Reads the request now; when set, launches "<service folder>/TavroClient --show" and arms the clearing timer
    // on the context's thread.
    static void run(QObject* context, std::chrono::milliseconds clearDelay = defaultClearDelay);
};
