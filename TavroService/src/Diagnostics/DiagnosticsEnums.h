#pragma once

#include <QMetaType>
#include <string>

namespace eDiagnostics {

enum DiagnosticsStep { Collecting = 0, Archiving = 1 };

enum DiagnosticsResultCode { Ok = 0, Warning = 1, Info = 2, Error = 3 };

} // namespace eDiagnostics

// The collection's signals cross threads by queued delivery, which needs every argument type known by name.
Q_DECLARE_METATYPE(eDiagnostics::DiagnosticsStep)
Q_DECLARE_METATYPE(eDiagnostics::DiagnosticsResultCode)
Q_DECLARE_METATYPE(std::string)
