#pragma once

#include "CustomConfig/ProfileTerminalData.h"
#include "Ipc/States.h"

#include <QObject>
#include <string>

namespace Terminal {

// The terminal server's session, owned by the service object in terminal-server mode.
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
