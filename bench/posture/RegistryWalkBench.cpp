// The cost of walking one registry path by its number of parts: one lookup of a value under a path of n parts
// (the first under an existing key, the rest absent), for n from 500 (the reference, about the registry's own
// depth limit) to 40,000. A walk linear in its parts shows a constant time per part: the ratio to the reference
// stays near 1 (a walk that rebuilt the path for each part grows it in proportion to n).
// Usage: tavro_registry_walk_bench
#include "Ztna/RegistryHold.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

double nsPerPart(int parts) {
    QString path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";
    for (int i = 1; i < parts; ++i) {
        path += QStringLiteral("\\Part%1").arg(i % 1000);
    }
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        Ztna::RegistryHold hold;
        QElapsedTimer clock;
        clock.start();
        const QVariant found = hold.value(path, "Value");
        const double ns = static_cast<double>(clock.nsecsElapsed()) / parts;
        best = round == 0 || ns < best ? ns : best;
        if (found.isValid()) {
            std::fprintf(stderr, "unexpected value\n");
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir state;
    qputenv("TAVRO_STATE_DIR", state.path().toUtf8());
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench")->setValue("Value", 1);
    const double reference = nsPerPart(500);
    std::printf("parts   ns/part   ratio to 500 parts\n");
    double worst = 1;
    for (const int parts : {500, 5000, 10000, 20000, 40000}) {
        const double ns = nsPerPart(parts);
        worst = std::max(worst, ns / reference);
        std::printf("%5d   %7.0f   %5.2f\n", parts, ns, ns / reference);
    }
    // Linear within noise: the time per part at 40,000 within a few times that at 500.
    return worst < 4.0 ? 0 : 1;
}
