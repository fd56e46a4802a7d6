#include "Ztna/HandlerWorker.h"
#include "Ztna/RegistryHold.h"
#include "ZtnaFixture.h"
#include "platform/Registry.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

using ztnatest::ZtnaFixture;

class RegistryWalkTest : public ZtnaFixture {};

// A collection cancelled in the middle of one path ends at the next part, not at the end of the path: here each
// part of a key nested 2,000 deep over 400 values lists them all, and the walk takes seconds after the hive is read
// (a request cannot name such a path; the antivirus sources walk the registry the same way).
TEST_F(RegistryWalkTest, ACollectionCancelledInTheMiddleOfAPathEndsWithinMoments) {
    QString key = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 2000; ++i) {
        key += "\\L";
    }
    {
        auto deep = platform::openRegistryPath(key);
        for (int i = 0; i < 400; ++i) {
            deep->setValue(QStringLiteral("V%1").arg(i), i);
        }
    }
    std::vector<QUuid> delivered;
    Ztna::HandlerWorker worker([&](const QUuid& id, const QJsonValue&) { delivered.push_back(id); },
                               [](const std::string&) {});
    const QUuid walk = QUuid::createUuid();
    const QUuid next = QUuid::createUuid();
    auto walking = std::make_shared<std::atomic<bool>>(false); // the walk's thread may outlive the test
    worker.start(walk, QJsonArray(), [key, walking] {
        Ztna::RegistryHold hold;
        hold.value("HKEY_LOCAL_MACHINE\\SOFTWARE", "Absent"); // the hive is read here, in one step
        *walking = true;
        return QJsonValue(hold.value(key, "V0").toString());
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return walking->load(); }, 60000));
    QTest::qWait(200);

    // The next collection runs once the cancelled one has ended.
    QElapsedTimer took;
    took.start();
    worker.start(next, QJsonArray(), [] { return QJsonValue("next"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delivered.empty(); }, 60000));
    EXPECT_LT(took.elapsed(), 2000) << "the cancelled walk went on to the end of its path";
    EXPECT_EQ(delivered, std::vector<QUuid>{next});
}

} // namespace
