#pragma once

#include "StateDirFixture.h"
#include "Ztna/ZtnaHandler.h"
#include "platform/Registry.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <memory>

namespace ztnatest {

// A state directory of its own, registry seeding, and a coordinator run to its report.
class ZtnaFixture : public tavro::test::StateDirFixture {
protected:
    static void setReg(const QString& key, const QString& name, const QVariant& value) {
        platform::openRegistryPath(key)->setValue(name, value);
    }

    // Hands the request to a coordinator and returns its report; an empty object when none came in time.
    static QJsonObject report(const QJsonObject& request, Ztna::ZtnaHandler* coordinator = nullptr) {
        std::unique_ptr<Ztna::ZtnaHandler> own;
        if (coordinator == nullptr) {
            own = std::make_unique<Ztna::ZtnaHandler>();
            coordinator = own.get();
        }
        QSignalSpy reports(coordinator, &Ztna::ZtnaHandler::collected);
        coordinator->updateFlags(request);
        coordinator->collect(QUuid::createUuid());
        QDeadlineTimer deadline(20000);
        while (reports.isEmpty() && !deadline.hasExpired()) {
            reports.wait(100);
        }
        return reports.isEmpty() ? QJsonObject() : reports.at(0).at(0).value<QJsonValue>().toObject();
    }

    static QJsonObject request(const QJsonArray& tests, const QJsonObject& lists = {}) {
        QJsonObject r = lists;
        r["type"] = "ztna";
        r["test_list"] = tests;
        return r;
    }
};

} // namespace ztnatest
