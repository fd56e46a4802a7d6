#pragma once

#include "platform/ServiceControl.h"
#include "platform/ServiceRecords.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

// The service control manager's running part for one state directory: starts services as Windows does, takes
// their status reports, passes controls on and restarts those that fail (Windows recovery). One thread, one
// poll loop; everything it knows it also writes into the service records and history files.
class Supervisor {
public:
    Supervisor();
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Runs until SIGTERM or SIGINT, which stop the services first. The exit code.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    struct Service {
        std::string name;
        pid_t pid = 0;
        int channel = -1;
        std::string pending;
        std::optional<platform::scm::ServiceStatus> lastReport;
        bool stopRequested = false;
        std::deque<Clock::time_point> failures;
        std::optional<Clock::time_point> restartAt;
        // A process of an earlier supervisor that would not end: not a child, so its end is seen by looking.
        bool adopted = false;
        uint64_t startTime = 0;
    };

    bool setUp();
    void reconcileRecords();
    bool endLostProcess(const std::string& name, pid_t pid, uint64_t startTime);
    void checkAdopted();
    void handleClient(int client);
    std::string start(const std::string& name);
    std::string control(const std::string& name, uint32_t code);
    void readChannel(Service& service);
    void reapChildren();
    void processEnded(Service& service, int waitStatus);
    void restartDue();
    void stopAll();
    int nextTimeoutMs() const;
    bool launch(Service& service, const std::string& binary);
    void updateRecord(const std::string& name, const std::function<void(platform::services::ServiceRecord&)>& change);
    void appendHistory(const std::string& name, const std::string& fields);

    std::map<std::string, Service> m_services;
    int m_lock = -1;
    int m_listener = -1;
    int m_signals = -1;
    bool m_stopping = false;
};
