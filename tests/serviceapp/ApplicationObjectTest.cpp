#include "Exception.h"
#include "LogCapture.h"
#include "ServiceCore/TService.h"
#include "ServiceCore/TavroService.h"
#include "platform/Registry.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using tavro::test::LogCapture;

namespace {

// A state directory and the application object on it, as the application thread body makes them.
class ApplicationObject : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_state.isValid());
        qputenv("TAVRO_STATE_DIR", m_state.path().toLocal8Bit());
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
    }

    QTemporaryDir m_state;
    int m_argc = 1;
    char m_name[13] = "TavroService";
    char* m_argv[2] = {m_name, nullptr};
};

} // namespace

TEST_F(ApplicationObject, FirstEscapedExceptionEndsTheLoopAndIsRethrownLaterOnesAreDropped) {
    TService app(m_argc, m_argv);
    LogCapture log("TService");
    QObject receiver;
    receiver.setObjectName("first receiver");
    QMetaObject::invokeMethod(
        &receiver, [] { throw tavro::Exception("first"); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        &receiver, [] { throw tavro::Exception("second"); }, Qt::QueuedConnection);
    try {
        app.execute();
        ADD_FAILURE() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // Whatever is still queued is delivered: a later exception is dropped and leaves nothing behind.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "An exception occurred: Event [Type: MetaCall, Receiver: QObject (first receiver)]"}));
    EXPECT_EQ(TService::eventTypeToString(QEvent::Timer), "Timer");
    EXPECT_EQ(TService::eventTypeToString(static_cast<QEvent::Type>(65000)), "Unknown");
}

TEST_F(ApplicationObject, UpdateRelaunchRequestIsClearedAfterItsDelay) {
    {
        auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        settings->setValue("needClientRestart", true);
    }
    TService app(m_argc, m_argv, TServiceTimings{std::chrono::milliseconds(20)});
    LogCapture log("TService");
    app.restartClient();
    QTimer::singleShot(5000, &app, &QCoreApplication::quit); // bound: the clearing comes long before
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [] {
        auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        if (!settings->value("needClientRestart").toBool()) {
            QCoreApplication::quit();
        }
    });
    poll.start(10);
    EXPECT_EQ(app.execute(), 0);
    auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
    EXPECT_FALSE(settings->value("needClientRestart").toBool());
    // Beside the test program there is no client to start: the failure is logged and changes nothing else.
    EXPECT_TRUE(log.mentions("Unable to start client after update at path: "));
}
