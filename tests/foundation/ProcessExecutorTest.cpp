#include "ProcessExecutor.h"
#include "Exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Writes an executable shell script into the folder and returns its path.
std::string writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path.toStdString();
}

} // namespace

TEST(ProcessExecutor, ExitCodeAndBothStreams) {
    QTemporaryDir dir;
    const auto script = writeScript(dir, "tool", "printf '%s|' \"$@\"\necho to-err >&2\nexit 3\n");

    QByteArray out;
    QByteArray err;
    EXPECT_EQ(ProcessExecutor::exec(script, {"a b", "", "ü", "$(id)"}, &out, &err), 3);
    EXPECT_EQ(out, "a b||ü|$(id)|");
    EXPECT_EQ(err, "to-err\n");

    EXPECT_EQ(ProcessExecutor::exec(script, {}), 3);
}

TEST(ProcessExecutor, FailuresGiveMinusOne) {
    QTemporaryDir dir;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        QByteArray out;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/tool", {}, ""},
        {dir.filePath("missing").toStdString(), {"x"}, ""},
        {writeScript(dir, "crash", "printf before-crash\nkill -SEGV $$\n"), {}, "before-crash"},
        {writeScript(dir, "slow", "printf partial\nexec sleep 60\n"), {}, "partial"},
    };
    for (const auto& c : cases) {
        QByteArray out = "stale";
        QByteArray err = "stale";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ProcessExecutor::exec(c.program, c.args, &out, &err, 500), -1) << c.program;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.program;
        EXPECT_EQ(out, c.out) << c.program;
        EXPECT_EQ(err, "") << c.program;
    }
}

namespace {

// Puts a recording stand-in for the desktop's URL opener first in PATH. Each call appends its argument count
// and first argument as one line.
class FakeOpener {
public:
    FakeOpener() : m_oldPath(qgetenv("PATH")) {
        writeScript(m_dir, "xdg-open", "printf '%s %s\\n' \"$#\" \"$1\" >> \"$(dirname \"$0\")/calls\"\n");
        qputenv("PATH", m_dir.path().toLocal8Bit() + ":" + m_oldPath);
    }
    ~FakeOpener() { qputenv("PATH", m_oldPath); }

    // The calls so far, once one ends with the line.
    QByteArray waitForCall(const QByteArray& line) const {
        QFile file(m_dir.filePath("calls"));
        QByteArray calls;
        for (int i = 0; i < 500 && !calls.endsWith(line); ++i) {
            QThread::msleep(10);
            calls = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            file.close();
        }
        return calls;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

std::string runMessage(const std::vector<const char*>& args) {
    try {
        ProcessExecutor::run(args);
    } catch (const tavro::Exception& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(ProcessExecutor, RunOpensWebPagesOnly) {
    FakeOpener opener;
    const std::string refused = "Failed to launch browser for welcomeUrl. Win Error = 1155: No application is "
                                "associated with the specified file for this operation.\r\n";
    const std::vector<std::vector<const char*>> refusedCases = {
        {"open", "file:///etc/passwd"},
        {"open", "javascript:alert(1)"},
        {"open", "https://"},
        {"open", "/usr/bin/id"},
        {"open", "--help"},
        {"edit", "https://gw.example.com"},
        {nullptr, "https://gw.example.com"},
    };
    for (const auto& args : refusedCases) {
        EXPECT_EQ(runMessage(args), refused) << args[1];
    }
    EXPECT_EQ(runMessage({"open", "https://gw.example.com:8443/welcome?user=a b&x='1'"}), "");
    // Only the web page reached the opener, as one argument, encoded.
    const QByteArray page = "1 https://gw.example.com:8443/welcome?user=a%20b&x='1'\n";
    EXPECT_EQ(opener.waitForCall(page), page);

    QTemporaryDir emptyDir;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", emptyDir.path().toLocal8Bit());
    EXPECT_EQ(runMessage({"open", "http://gw.example.com"}),
              "Failed to launch browser for welcomeUrl. Win Error = 2: The system cannot find the file specified.\r\n");
    qputenv("PATH", oldPath);
}
