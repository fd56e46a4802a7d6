#pragma once

// Test double of the terminal-server session: records the authorizations it is asked to start.
#include "CustomConfig/ProfileTerminalData.h"
#include "Ipc/States.h"

#include <QObject>
#include <string>

namespace Terminal {

class TerminalSession : public QObject {
    Q_OBJECT
public:
    TerminalSession();
    ~TerminalSession() override;

    void startTerminalAuthorization(const CustomConfig::ProfileTerminalData& data);

Q_SIGNALS:
    void stateChanged(eState::Auth state, const std::string& text);
    void updateFailed();
    void restartTerminalSession();
};

} // namespace Terminal
