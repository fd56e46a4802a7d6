/*
 * Runs a console program without a shell and collects its two output streams within a time limit,
 * and opens web pages in the user's browser. exec drives one QProcess until it ends or is killed.
 * run checks its two arguments with isWebPage and passes the encoded URL to the platform opener,
 * throwing tavro::Exception whenever it refuses or the opener fails.
 */
#include "ProcessExecutor.h"

#include "Exception.h"
#include "platform/LastError.h"
#include "platform/Shell.h"

#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <cassert>
#include <string_view>

namespace {

// Long enough for a killed process to be reaped.
constexpr int killWaitMs = 5000;

// Converts from the local 8-bit encoding using the view's size, so the text does not need to end
// in a null character.
QString fromLocal(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// Only a web page may be opened: other schemes (file:, custom handlers) would run whatever the desktop
// associates with them.
bool isWebPage(const char* verb, const char* target) {
    // A null pointer is refused before the URL is parsed, and so is any verb other than exactly
    // "open" (case-sensitive).
    if (verb == nullptr || target == nullptr || std::string_view(verb) != "open") {
        return false;
    }
    const QUrl url(QString::fromLocal8Bit(target));
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

} // namespace

int ProcessExecutor::exec(std::string_view program, const std::vector<std::string>& args, QByteArray* stdOut,
                          QByteArray* stdErr, int timeoutMs) {
    QStringList arguments;
    arguments.reserve(static_cast<qsizetype>(args.size()));
    for (const auto& arg : args) {
        arguments.append(fromLocal(arg));
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(fromLocal(program), arguments, QIODevice::ReadWrite);
    // waitForFinished returns false both on a timeout and when the program could not be started.
    // The state check tells these apart: a program that never started is NotRunning and needs no
    // kill.
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        // Waits again so the killed process is reaped and its remaining output can still be read
        // below.
        process.waitForFinished(killWaitMs);
    }
    // Output is read even after a timeout or crash, so the caller gets whatever was written before
    // the stop.
    if (stdOut != nullptr) {
        *stdOut = process.readAllStandardOutput();
    }
    if (stdErr != nullptr) {
        *stdErr = process.readAllStandardError();
    }
    // A failed start, a crash or a kill reports -1, because exitCode only has meaning after a
    // normal exit.
    if (!finished || process.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process.exitCode();
}

void ProcessExecutor::run(const std::vector<const char*>& args) {
    assert(args.size() == 2);
    // The assert catches a wrong count in debug builds; release builds reach this check and throw
    // instead.
    if (args.size() != 2) {
        // The last error is set before the message is built, so WindowsErrorCode() in the message
        // has this case's code to report.
        platform::setLastError(platform::win32::InvalidParameter);
        throw tavro::Exception("Failed to launch browser for welcomeUrl. {}", WindowsErrorCode());
    }
    if (!isWebPage(args[0], args[1])) {
        platform::setLastError(platform::win32::NoAssociation);
        throw tavro::Exception("Failed to launch browser for welcomeUrl. {}", WindowsErrorCode());
    }
    // The encoded form keeps quotes, blanks and the like out of the opener's argument.
    const QUrl url(QString::fromLocal8Bit(args[1]));
    // Here no code is set by this method; the message reports the last error as it stands after
    // openUrl.
    if (!platform::openUrl(url.toEncoded().toStdString())) {
        throw tavro::Exception("Failed to launch browser for welcomeUrl. {}", WindowsErrorCode());
    }
}
