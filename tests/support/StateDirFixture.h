#pragma once

#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace tavro::test {

// Gives each test its own state directory ($TAVRO_STATE_DIR) and removes it afterwards.
class StateDirFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path stateDir() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

} // namespace tavro::test
