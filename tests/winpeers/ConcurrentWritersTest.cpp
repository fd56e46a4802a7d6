/*
 * Starts many copies of the state tool at once, each writing one session record or one registry
 * value into the same shared state files. It then reads everything back to check that no write was
 * lost. runTogether starts every process before waiting on any, so the writes overlap in time. The
 * checks go through platform::sessions::enumerate and platform::openRegistryPath.
 */
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <memory>

namespace {

class ConcurrentWriters : public tavro::test::StateDirFixture {
protected:
    // Starts one tool process per argument list at once and waits for all of them.
    void runTogether(const std::vector<QStringList>& commands) {
        std::vector<std::unique_ptr<QProcess>> running;
        for (const auto& arguments : commands) {
            running.push_back(std::make_unique<QProcess>());
            running.back()->start(QString::fromStdString(tavro::test::stateToolPath()), arguments);
        }
        for (auto& process : running) {
            // Each process gets up to 20 s. A non-zero exit prints that tool's stderr.
            ASSERT_TRUE(process->waitForFinished(20000));
            EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
        }
    }
};

// Writers in different processes change the same file: none of their changes may be lost.
TEST_F(ConcurrentWriters, EveryWriteSurvives) {
    // Writer i adds session i and the DWORD Valuei = i. A lost update therefore shows as fewer
    // than 12 sessions or keys, or as a wrong value.
    constexpr int writers = 12;
    std::vector<QStringList> commands;
    for (int i = 1; i <= writers; ++i) {
        commands.push_back({"session", "set", QString::number(i), "user=u" + QString::number(i)});
        commands.push_back({"reg", "set", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared", "Value" + QString::number(i), "dword",
                            QString::number(i)});
    }
    runTogether(commands);

    const auto sessions = platform::sessions::enumerate();
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), static_cast<size_t>(writers));
    const auto settings = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared");
    EXPECT_EQ(settings->childKeys().size(), writers);
    for (int i = 1; i <= writers; ++i) {
        EXPECT_EQ(settings->value("Value" + QString::number(i)).toInt(), i);
    }
}

} // namespace
