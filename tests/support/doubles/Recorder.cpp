/*
 * Keeps one process-wide list of call texts behind a mutex, so doubles running on worker threads
 * and the test thread can add and read at the same time.
 */
#include "Recorder.h"

#include <algorithm>

namespace tavro::test {

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

void Recorder::add(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<std::string> Recorder::calls() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can look through it while other threads go on adding.
    return m_calls;
}

bool Recorder::has(const std::string& call) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
}

void Recorder::clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

} // namespace tavro::test
