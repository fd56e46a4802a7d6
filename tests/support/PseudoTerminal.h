#pragma once

#include <QString>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace tavro::test {

// A terminal for a program's standard streams, as when a person starts it from a console: the device to hand to
// the program, and everything the program wrote there (read without blocking, kept across reads).
class PseudoTerminal {
public:
    PseudoTerminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            m_device = QString::fromLocal8Bit(::ptsname(m_master));
        }
    }
    ~PseudoTerminal() {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Empty when no terminal could be made.
    const QString& device() const { return m_device; }

    QString read() {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_master, buffer, sizeof buffer)) > 0) {
            m_seen += QString::fromLocal8Bit(buffer, static_cast<qsizetype>(got));
        }
        return m_seen;
    }

private:
    int m_master = -1;
    QString m_device;
    QString m_seen;
};

} // namespace tavro::test
