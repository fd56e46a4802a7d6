/*
 * Answers the "processes" test. updateFlags keeps the requested executable names when test_list
 * holds the test, and collect hands copies of them, with the flag, to the worker. The worker's
 * result reaches the coordinator through collected, tagged with the cycle id. The failure callback
 * ignores its reason, so a failed process snapshot is not logged here.
 */
#include "Ztna/ProcessHandler.h"

#include "Exception.h"
#include "Ztna/PostureItems.h"
#include "platform/Processes.h"

#include <QJsonArray>
#include <unordered_set>

namespace Ztna {

namespace {
const QString test = QStringLiteral("processes");
const QString listKey = QStringLiteral("proc_list");
} // namespace

ProcessHandler::ProcessHandler(QObject* parent)
    : QObject(parent), m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
                                [](const std::string&) {}) {}

ProcessHandler::~ProcessHandler() = default;

void ProcessHandler::updateFlags(const QJsonObject& request) {
    m_requestFlags = 0;
    m_names.clear();
    if (request.contains(QStringLiteral("test_list")) && request.contains(listKey) && hasTest(request, test)) {
        m_names = readItemList(request, listKey);
        m_requestFlags = m_names.empty() ? 0 : 1;
    }
}

int ProcessHandler::flagsValue() const {
    return m_requestFlags;
}

void ProcessHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    // The names and flag are captured by value, so a later updateFlags or resetFlags cannot change
    // a collection already started.
    m_worker.start(id, QJsonArray(), [names = m_names, flags] { return collectProcesses(names, flags); });
}

void ProcessHandler::resetFlags() {
    m_requestFlags = 0;
    m_names.clear();
}

void ProcessHandler::stop() {
    m_worker.cancel();
}

QJsonValue ProcessHandler::collectProcesses(const std::vector<std::string>& names, int flags) {
    QJsonArray found;
    // Flag 0 means no non-empty name list was taken, so the empty array returns without listing
    // processes.
    if ((flags & 1) == 0) {
        return found;
    }
    // One snapshot for the whole list: the names are only compared with the running executables' names.
    const auto processes = platform::listProcesses();
    if (!processes) {
        throw tavro::Exception("Failed to get a process descriptor. {}", WindowsErrorCode());
    }
    std::unordered_set<std::string> running;
    for (const auto& process : *processes) {
        running.insert(process.name);
    }
    // Matching is byte-exact and follows request order; a duplicated name that is running, such as
    // [a.exe, a.exe], is reported twice.
    for (const auto& name : names) {
        if (running.contains(name)) {
            found.append(QString::fromLocal8Bit(name));
        }
    }
    return found;
}

} // namespace Ztna
