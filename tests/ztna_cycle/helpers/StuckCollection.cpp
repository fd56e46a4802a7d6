// A program whose owner of a posture collection goes while the collection runs, then the program ends. The
// collection either looks at its cancellation ("cancellable") or is stuck in a call that does not return for a
// minute ("stuck", as a collector blocked in the system may be).
// Usage: ztna_stuck_collection <exit wait in ms> cancellable|stuck
#include "Logger.h"
#include "Ztna/HandlerWorker.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> entered{false};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ztna_stuck_collection <exit wait in ms> cancellable|stuck\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    tavro_logger::setLogToStdErr(true);
    Ztna::HandlerWorker::setExitWait(std::chrono::milliseconds(std::atoi(argv[1])));
    const bool stuck = std::string_view(argv[2]) == "stuck";
    {
        Ztna::HandlerWorker worker([](const QUuid&, const QJsonValue&) {}, [](const std::string&) {});
        worker.start(QUuid::createUuid(), QJsonValue(), [stuck] {
            entered = true;
            for (int i = 0; i < 6000; ++i) {
                if (!stuck) {
                    Ztna::HandlerWorker::throwIfCancelled();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return QJsonValue();
        });
        while (!entered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::printf("owner gone\n");
    std::fflush(stdout);
    return 0;
}
