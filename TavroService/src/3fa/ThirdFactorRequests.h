#pragma once

#include "platform/PeerCredentials.h"

#include <QJsonObject>
#include <string>

// The administrator's requests on the device certificate (messages 37, 39 and 41), each answered by exactly one
// reply. A request first does everything that can fail (state and DN checks, the new key and request, the
// request's file), then changes the store in one save; a request that fails changes nothing.
namespace ThirdFactorRequests {

// 37: back to automatic mode with a new key; the reply is message 38.
QJsonObject resetToAutoMode(const std::string& newDn);

// 39: a new key and its certificate request, returned in the reply (40) or written, with the requesting peer's
// rights, to the absolute output path.
QJsonObject getCsr(const std::string& newDn, const std::string& outputPath, const platform::PeerCredentials& peer);

// 41: a certificate signed for the pending request, or an outside certificate with its key; the reply is 42.
QJsonObject setCert(const std::string& certificate, const std::string& key);

// Whether the certificate's printed subject names the DN: the RDN sequences compared in the DN's order,
// attribute types without regard to letter case.
bool sameDn(const std::string& dn, const std::string& printedSubject);

} // namespace ThirdFactorRequests
