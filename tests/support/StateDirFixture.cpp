/*
 * Points TAVRO_STATE_DIR at a fresh temporary folder for each test, then puts the variable back
 * afterwards: the earlier value is restored if there was one, or the variable is unset if there
 * was none.
 */
#include "StateDirFixture.h"

namespace tavro::test {

void StateDirFixture::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    // Whether the variable was set is kept apart from its value, so an earlier empty value is
    // restored instead of being unset.
    m_hadPrevious = qEnvironmentVariableIsSet("TAVRO_STATE_DIR");
    m_previous = qgetenv("TAVRO_STATE_DIR");
    qputenv("TAVRO_STATE_DIR", m_dir.path().toLocal8Bit());
}

void StateDirFixture::TearDown() {
    if (m_hadPrevious) {
        qputenv("TAVRO_STATE_DIR", m_previous);
    } else {
        qunsetenv("TAVRO_STATE_DIR");
    }
}

std::filesystem::path StateDirFixture::stateDir() const {
    return m_dir.path().toStdString();
}

} // namespace tavro::test
