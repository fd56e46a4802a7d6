#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QUuid>

namespace Ztna {

// The posture coordinator as the gateway engine sees it. This placeholder answers every request with the empty
// report until the real coordinator is built in.
class ZtnaHandler : public QObject {
    Q_OBJECT

public:
    ZtnaHandler();
    ~ZtnaHandler() override;

    void updateFlags(const QJsonObject& request);
    int flagsValue() const { return m_flags; }
    void resetFlags() { m_flags = 0; }
    void collect(const QUuid& cycle);
    void stop();

Q_SIGNALS:
    void collected(const QJsonValue& report);

private:
    int m_flags = 0;
    QUuid m_cycle;
};

} // namespace Ztna
