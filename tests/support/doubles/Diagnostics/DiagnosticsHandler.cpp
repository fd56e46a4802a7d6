/*
 * Records each call in the shared Recorder and runs a fake collection on the global thread pool.
 * The future is kept so the destructor and both waits can join the worker. The hold gate is shared
 * by every instance: holdForTest decides whether later collect calls pause, collect clears the
 * release flag, and releaseForTest wakes the paused worker.
 */
#include "Diagnostics/DiagnosticsHandler.h"

#include "Recorder.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// gateMutex guards holding and released, and gateChanged is notified when released becomes true.
std::mutex gateMutex;
std::condition_variable gateChanged;
bool holding = false;
bool released = false;

// A held collection waits for the test, but never for ever.
constexpr auto holdLimit = std::chrono::seconds(30);

} // namespace

DiagnosticsHandler::DiagnosticsHandler(QObject* parent) : QObject(parent) {}

DiagnosticsHandler::~DiagnosticsHandler() {
    tavro::test::Recorder::instance().add("~DiagnosticsHandler");
    // Joins the worker before the object goes, because the lambda captures this and emits through
    // it.
    m_future.waitForFinished();
}

void DiagnosticsHandler::setRequester(const platform::PeerCredentials& requester) {
    tavro::test::Recorder::instance().add("setRequester " + std::to_string(requester.uid));
}

void DiagnosticsHandler::collect(std::string outputDirectory) {
    tavro::test::Recorder::instance().add("collect " + outputDirectory);
    bool hold = false;
    {
        std::lock_guard lock(gateMutex);
        // hold is read once under the lock, so a later holdForTest call does not change a
        // collection that is already running.
        hold = holding;
        // Cleared so that a release left over from an earlier collection does not let this one
        // through at once.
        released = false;
    }
    m_future = QtConcurrent::run(QThreadPool::globalInstance(), [this, hold, path = std::move(outputDirectory)] {
        Q_EMIT progress(eDiagnostics::Collecting, 0, 1, "Collecting system info");
        if (hold) {
            std::unique_lock lock(gateMutex);
            // The predicate guards against spurious wake-ups. If holdLimit passes without a
            // release, the worker still reports both the archiving step and the result.
            gateChanged.wait_for(lock, holdLimit, [] { return released; });
            lock.unlock();
            Q_EMIT progress(eDiagnostics::Archiving, 1, 1, "Archiving archive");
        }
        Q_EMIT collected("ok", "Diagnostics collected: " + path, eDiagnostics::Ok, path + "/archive.zip");
        tavro::test::Recorder::instance().add("collection ended");
    });
}

void DiagnosticsHandler::waitForFinished() {
    tavro::test::Recorder::instance().add("waitForFinished");
    m_future.waitForFinished();
}

void DiagnosticsHandler::requestStop() {
    tavro::test::Recorder::instance().add("requestStop");
}

// Polls every 10 ms. When the limit passes first it returns false, and the collection keeps
// running.
bool DiagnosticsHandler::waitForFinished(std::chrono::milliseconds limit) {
    tavro::test::Recorder::instance().add("waitForFinished");
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_future.isFinished()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void DiagnosticsHandler::holdForTest(bool hold) {
    std::lock_guard lock(gateMutex);
    holding = hold;
}

void DiagnosticsHandler::releaseForTest() {
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
}
