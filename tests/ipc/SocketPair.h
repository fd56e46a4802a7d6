#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <atomic>
#include <string>
#include <thread>

namespace tavro::test {

// A connected pair: one end inside a QLocalSocket (handed to the code under test), the other a raw descriptor
// the test writes exact bytes to, so it decides what arrives in one piece.
class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // The Qt end; ownership passes to whoever takes it.
    QLocalSocket* takeSocket();

    // Writes all bytes at once (blocking); false when the other end is gone.
    bool write(const QByteArray& bytes);
    // Writes in the background, piece by piece, until done or the other end is gone.
    void writeInBackground(QByteArray bytes, qsizetype pieceSize);
    // Waits for the background writer; true when it wrote everything.
    bool joinWriter();
    // Everything that has arrived on the raw end so far, without blocking.
    QByteArray readAvailable();
    void closeRaw();

private:
    QLocalSocket* m_socket = nullptr;
    int m_raw = -1;
    std::thread m_writer;
    std::atomic<bool> m_wroteAll{false};
};

} // namespace tavro::test
