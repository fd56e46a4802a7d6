#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tavro::test {

// What the session and diagnostics doubles were asked to do, in order, as short texts ("startAuthorization true").
class Recorder {
public:
    static Recorder& instance();

    void add(std::string call);
    std::vector<std::string> calls() const;
    bool has(const std::string& call) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

} // namespace tavro::test
