// tavro-state: seeds and inspects the emulated state ($TAVRO_STATE_DIR) and exercises the Windows helpers from a
// process of its own (another user, another network namespace). "tavro-state help" lists the commands.
#include "Exception.h"
#include "Logger.h"
#include "TavroStateCommands.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tavro_logger::setLogToStdErr(true);
    tavro_logger::setLogLevel(LogLevel::debug);
    try {
        return tavrostate::run(app.arguments().mid(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-state: %s\n", e.what());
        return 2;
    }
}
