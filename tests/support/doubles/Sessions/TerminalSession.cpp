/*
 * Only appends "TerminalSession" when constructed and "startTerminalAuthorization" for each
 * request, and ignores the profile data.
 */
#include "Sessions/TerminalSession.h"

#include "Recorder.h"

namespace Terminal {

TerminalSession::TerminalSession() {
    tavro::test::Recorder::instance().add("TerminalSession");
}

TerminalSession::~TerminalSession() = default;

void TerminalSession::startTerminalAuthorization(const CustomConfig::ProfileTerminalData& /*data*/) {
    tavro::test::Recorder::instance().add("startTerminalAuthorization");
}

} // namespace Terminal
