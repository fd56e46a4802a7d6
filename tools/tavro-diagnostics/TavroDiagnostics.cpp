// Runs one diagnostics collection as the service would for a user's request and prints its progress and result:
//   tavro-diagnostics DIR --as USER
// Exit code: the result code (0 ok, 3 error), 2 for a bad command line.
#include "DiagnosticsHandler.h"
#include "Logger.h"
#include "platform/PeerFiles.h"

#include <QCoreApplication>
#include <clocale>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    QCoreApplication app(argc, argv);
    const auto args = app.arguments();
    // Index 0 is the program itself, so exactly DIR --as USER gives four arguments.
    if (args.size() != 4 || args[2] != "--as") {
        std::fprintf(stderr, "usage: tavro-diagnostics DIR --as USER\n");
        return 2;
    }
    // An unknown account ends the run with 2, like a bad command line, before any collection
    // starts.
    const auto requester = platform::accountCredentials(args[3].toStdString());
    if (!requester) {
        std::fprintf(stderr, "unknown user %s\n", args[3].toLocal8Bit().constData());
        return 2;
    }
    // Starts as the error code, so a run that ends without a collected signal still exits 3.
    int result = 3;
    DiagnosticsHandler handler;
    QObject::connect(&handler, &DiagnosticsHandler::progress, &app,
                     [](eDiagnostics::DiagnosticsStep step, int current, int total, const std::string& message) {
                         std::printf("progress %d %d/%d %s\n", static_cast<int>(step), current, total, message.c_str());
                         // Flushed at once so a script reading the pipe sees each step as it
                         // arrives.
                         std::fflush(stdout);
                     });
    QObject::connect(&handler, &DiagnosticsHandler::collected, &app,
                     [&](const std::string& status, const std::string& message,
                         eDiagnostics::DiagnosticsResultCode code, const std::string& path) {
                         std::printf("result %s %d %s\npath %s\n", status.c_str(), static_cast<int>(code),
                                     message.c_str(), path.c_str());
                         std::fflush(stdout);
                         // The result code becomes the exit code, and quit lets exec return.
                         result = static_cast<int>(code);
                         app.quit();
                     });
    // The requester is set before collect, so the collection runs on that user's behalf.
    handler.setRequester(*requester);
    handler.collect(args[1].toStdString());
    app.exec();
    // Called after the event loop has ended and before the handler goes out of scope.
    handler.waitForFinished();
    return result;
}
