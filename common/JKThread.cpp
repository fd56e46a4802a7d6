#include "JKThread.h"

#include "Exception.h"
#include "Logger.h"

#include <exception>
#include <utility>

const std::shared_ptr<spdlog::logger> JKThread::logger = tavro_logger::createLogger(__FILE__);

namespace {

// Called from a destructor, which lets no exception out: the throw ends the process, and the runtime's
// termination handler shows the text.
[[noreturn]] void failToSetStopEvent() {
    throw tavro::Exception("Failed to set thread stop event. {}", WindowsErrorCode());
}

[[noreturn]] void failToCloseStopEvent() {
    throw tavro::Exception("Failed to call CloseHandle. {}", WindowsErrorCode());
}

} // namespace

std::unique_ptr<StopToken> JKThread::makeToken() {
    auto token = std::make_unique<StopToken>();
    if (!token->stopEvent.valid()) {
        throw tavro::Exception("Failed to call CreateEventA. {}", WindowsErrorCode());
    }
    return token;
}

void JKThread::runWorker(const std::function<void(StopToken&)>& work, StopToken& token, std::string party) {
    const LogBudget::Scope scope(std::move(party));
    try {
        work(token);
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in thread {}", e.what());
        std::terminate();
    } catch (...) {
        logger->critical("Unhandled unknown exception in thread");
        std::terminate();
    }
}

JKThread& JKThread::operator=(JKThread&& other) noexcept {
    if (this != &other) {
        // A restart after the worker ended on an error must not end the process, as assigning over a joinable
        // std::thread would.
        stopAndJoin();
        m_token = std::move(other.m_token);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

JKThread::~JKThread() {
    stopAndJoin();
}

void JKThread::stopAndJoin() noexcept {
    if (m_thread.joinable()) {
        if (!m_token->stopRequested.exchange(true) && !m_token->stopEvent.set()) {
            failToSetStopEvent();
        }
        m_thread.join();
    }
    if (m_token) {
        if (!m_token->stopEvent.close()) {
            failToCloseStopEvent();
        }
        m_token.reset();
    }
}
