/*
 * Drives the single-sign-on token exchange as a state machine. The first call makes the first
 * token for the domain, and each later call answers the gateway's token. The subclass supplies the
 * first-token, continuation and cleanup steps.
 */
#include "SSOAuthorization.h"

#include "Logger.h"

#include <QCoreApplication>

TAVRO_UNIT_LOGGER(logger);

SSOAuthorization::SSOAuthorization() {
    logger->trace("SSOAuthorization");
}

SSOAuthorization::~SSOAuthorization() {
    logger->trace("~SSOAuthorization");
}

int SSOAuthorization::genToken(std::string_view domain, std::string_view serverToken, std::string& token,
                               std::string& error) {
    logger->trace("genToken");
    int result = stateFailed;
    // In the failed state no token is made, only an error text, and the state stays failed.
    if (m_state == stateStart) {
        result = genFirstToken(domain, token, error);
    } else if (m_state == stateContinue) {
        result = genNextToken(serverToken, token, error);
    } else {
        error =
            QObject::tr("Invalid SSO authorization state - impossible to generate token").toLocal8Bit().toStdString();
    }
    // The result always becomes the state, whichever branch produced it.
    m_state = result;
    return result;
}

int SSOAuthorization::genNextToken(std::string_view serverToken, std::string& token, std::string& error) {
    logger->trace("genNextToken");
    // A negative result releases the subclass's context at once, before genToken records the
    // state.
    m_state = genTokenInternal(serverToken, token, error);
    if (m_state < 0) {
        cleanup();
    }
    return m_state;
}
