#pragma once

#include <QByteArray>
#include <string>

namespace tavro::test {

// The service side of the exchange, as a gateway runs it: accepts one client token with the service's keytab.
struct AcceptedToken {
    bool complete = false;
    std::string client; // the client's principal
    std::string failure;
};

AcceptedToken acceptToken(const std::string& keytab, const QByteArray& token);

} // namespace tavro::test
