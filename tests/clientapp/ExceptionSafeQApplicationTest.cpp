#include "ExceptionSafeQApplication.h"
#include "Exception.h"
#include "LogCapture.h"
#include "ProgramSide.h"

#include <QEvent>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

// Throws from its event handler for the first two user event types.
class Thrower : public QObject {
public:
    Thrower() { setObjectName("probe"); }
    int thrown = 0;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            ++thrown;
            throw tavro::Exception("first");
        }
        if (e->type() == QEvent::Type(QEvent::User + 1)) {
            ++thrown;
            throw std::runtime_error("second");
        }
        return QObject::event(e);
    }
};

// One application object per test: Qt allows them one after the other.
class ClientApplication : public testing::Test {
protected:
    int m_argc = 1;
    char m_name[12] = "TavroClient";
    char* m_argv[2] = {m_name, nullptr};
};

TEST_F(ClientApplication, FirstEscapedExceptionIsLoggedOnceEndsTheLoopAndIsRethrown) {
    ExceptionSafeQApplication app(m_argc, m_argv);
    tavro::test::LogCapture log("ExceptionSafeQApplication");
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::Type(QEvent::User + 1)));
    // Would end the loop with another code if the first exception did not.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(5); });
    try {
        app.execute();
        FAIL() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // The second one was delivered too, while the loop wound down, and dropped.
    EXPECT_EQ(thrower.thrown, 2);
    const std::vector<tavro::test::LogCapture::Line> expected{
        {spdlog::level::warn, "An exception occurred: Event [Type: User, Receiver: QObject (probe)]"}};
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(ClientApplication, WithoutAnExceptionTheLoopsCodeComesBack) {
    ExceptionSafeQApplication app(m_argc, m_argv);
    QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(app.execute(), 7);
}

TEST(ClientApplicationEvents, EventTypeNames) {
    EXPECT_EQ(ExceptionSafeQApplication::eventTypeToString(QEvent::Timer), "Timer");
    EXPECT_EQ(ExceptionSafeQApplication::eventTypeToString(QEvent::SockAct), "SockAct");
    EXPECT_EQ(ExceptionSafeQApplication::eventTypeToString(QEvent::Type(QEvent::User + 7)), "Unknown");
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
