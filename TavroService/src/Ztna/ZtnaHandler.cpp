#include "Ztna/ZtnaHandler.h"

#include <QJsonArray>
#include <QTimer>

namespace Ztna {

ZtnaHandler::ZtnaHandler() = default;
ZtnaHandler::~ZtnaHandler() = default;

void ZtnaHandler::updateFlags(const QJsonObject& request) {
    m_flags = request.value("type").toString() == "ztna" ? 128 : 0;
}

void ZtnaHandler::collect(const QUuid& cycle) {
    m_cycle = cycle;
    // Reported from the event loop, as a real collection would be.
    QTimer::singleShot(0, this, [this, cycle] {
        if (m_cycle != cycle || m_flags == 0) {
            return;
        }
        Q_EMIT collected(QJsonObject{{"type", "ztna"},
                                     {"node_name", ""},
                                     {"operation_system", QJsonObject{{"type", ""}, {"version", ""}, {"domain", ""}}},
                                     {"kb_list", QJsonArray()},
                                     {"antivirus", QJsonArray()},
                                     {"firewall", QJsonArray()},
                                     {"proc_list", QJsonArray()},
                                     {"service_list", QJsonArray()},
                                     {"reg_key_list", QJsonArray()}});
    });
}

void ZtnaHandler::stop() {
    m_cycle = QUuid();
}

} // namespace Ztna
