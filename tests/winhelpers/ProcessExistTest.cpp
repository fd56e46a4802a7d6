#include "OsSpecific.h"

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(ProcessExist, FollowsARealProcessByItsExactFileName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string name = "TavroProbe" + std::to_string(::getpid());
    const auto program = std::filesystem::path(dir.path().toStdString()) / name;
    std::filesystem::copy_file("/bin/sleep", program);

    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name)));
    QProcess process;
    process.start(QString::fromStdString(program.string()), {"30"});
    ASSERT_TRUE(process.waitForStarted());
    EXPECT_TRUE(os_specific::isProcessExist(std::string_view(name)));
    EXPECT_TRUE(os_specific::isProcessExist(std::wstring_view(std::wstring(name.begin(), name.end()))));
    // Whole name, exact letter case.
    std::string upper = name;
    upper[1] = 'A';
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(upper)));
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name.substr(0, name.size() - 1))));
    process.kill();
    process.waitForFinished();
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name)));
}

} // namespace
