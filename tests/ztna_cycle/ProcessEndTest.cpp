#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

// The end of a process waits for a posture collection still running only within a bound: one that looks at its
// cancellation is waited for and the process ends as usual; one stuck in a call that does not return (for a minute
// here) is left behind with one line, and the process ends at once.
TEST(PostureProcessEnd, WaitsForARunningCollectionOnlyWithinTheBound) {
    const struct {
        const char* collection;
        int exitCode;
        bool line;
    } cases[] = {{"cancellable", 0, false}, {"stuck", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.collection);
        QProcess program;
        QElapsedTimer took;
        took.start();
        program.start(TAVRO_STUCK_COLLECTION, {"300", c.collection});
        ASSERT_TRUE(program.waitForFinished(20000)) << "still running after " << took.elapsed() << " ms";
        EXPECT_LT(took.elapsed(), 15000);
        const QString out = program.readAllStandardOutput();
        const QString err = program.readAllStandardError();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(program.exitCode(), c.exitCode) << err.toStdString();
        EXPECT_EQ(out, "owner gone\n");
        EXPECT_EQ(err.count("did not end within 300 ms"), c.line ? 1 : 0) << err.toStdString();
    }
}

} // namespace
