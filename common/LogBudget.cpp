#include "LogBudget.h"

#include "Logger.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace {

// The innermost scope's party, a line already paid for by take(), and a notice being written: each on its thread.
thread_local const std::string* t_party = nullptr;
thread_local bool t_paid = false;
thread_local bool t_writingNotice = false;

std::string format(std::string_view text, std::int64_t value) {
    try {
        return fmt::format(fmt::runtime(text), value);
    } catch (const fmt::format_error&) {
        return std::string(text);
    }
}

} // namespace

LogBudget::LogBudget() : LogBudget(Figures{}) {}

LogBudget::LogBudget(Figures figures, std::function<Clock::time_point()> now)
    : m_figures(figures), m_now(std::move(now)), m_swept(m_now()) {
    m_figures.perWindow = std::max(m_figures.perWindow, 2);
    m_figures.parties = std::max<std::size_t>(m_figures.parties, 1);
    if (m_figures.refill.count() <= 0) {
        m_figures.refill = std::chrono::milliseconds(1);
    }
    if (m_figures.window.count() <= 0) {
        m_figures.window = std::chrono::milliseconds(1);
    }
}

void LogBudget::reset(Figures figures, std::function<Clock::time_point()> now) {
    LogBudget fresh(figures, std::move(now));
    std::lock_guard lock(m_mutex);
    m_figures = fresh.m_figures;
    m_now = std::move(fresh.m_now);
    m_parties.clear();
    m_swept = m_now();
}

LogBudget& LogBudget::shared() {
    // Never destroyed: lines may be logged from static destructors and other threads at exit.
    static auto* const budget = new LogBudget();
    return *budget;
}

std::string LogBudget::accountParty(std::uint32_t uid) {
    return "account " + std::to_string(uid);
}

std::string LogBudget::gatewayParty(std::string_view host) {
    // A name from outside: no longer than a host name can be, so that a party costs little to remember.
    return "gateway " + std::string(host.substr(0, maxHostName));
}

bool LogBudget::take(const std::string& party, const Kind& kind) {
    std::vector<Notice> notices;
    bool taken = false;
    {
        std::lock_guard lock(m_mutex);
        const TimePoint now = m_now();
        taken = takeLocked(party, kind.name, kind.logger, kind.burst, kind.holding, kind.counted, now, notices);
    }
    write(notices);
    // The line about to be written was paid for here: the sink does not charge it again.
    t_paid = taken && t_party != nullptr;
    return taken;
}

bool LogBudget::take(const Kind& kind) {
    if (t_party == nullptr) {
        return true;
    }
    const std::string party = *t_party;
    return take(party, kind);
}

void LogBudget::sweep() {
    std::vector<Notice> notices;
    {
        std::lock_guard lock(m_mutex);
        sweepLocked(m_now(), notices);
    }
    write(notices);
}

bool LogBudget::admitLine(std::string_view loggerName, std::vector<Notice>& notices) {
    if (t_party == nullptr) {
        return true;
    }
    std::lock_guard lock(m_mutex);
    const TimePoint now = m_now();
    // The count line of a logger's lines names the party (see closeWindow).
    return takeLocked(*t_party, loggerName, loggerName, burstPerLogger, {}, {}, now, notices, true);
}

bool LogBudget::chargesThisThread() {
    if (t_party == nullptr || t_writingNotice) {
        return false;
    }
    // A line take() paid for passes once.
    return !std::exchange(t_paid, false);
}

const std::string* LogBudget::currentParty() {
    return t_party;
}

std::string LogBudget::currentPartyName() {
    return t_party != nullptr ? *t_party : std::string();
}

LogBudget::Scope::Scope(std::string party) : m_party(std::move(party)), m_outer(t_party) {
    if (m_party.empty()) {
        return;
    }
    t_party = &m_party;
    t_paid = false;
}

LogBudget::Scope::~Scope() {
    if (m_party.empty()) {
        return;
    }
    t_party = m_outer;
    t_paid = false;
}

bool LogBudget::takeLocked(const std::string& party, std::string_view kindName, std::string_view logger, int burst,
                           std::string_view holding, std::string_view counted, TimePoint now,
                           std::vector<Notice>& notices, bool perLogger) {
    if (now - m_swept >= m_figures.refill) {
        sweepLocked(now, notices);
    }
    Party& state = partyLocked(party, now, notices);
    auto kindIt = state.kinds.find(kindName);
    if (kindIt == state.kinds.end()) {
        KindState fresh;
        fresh.bucket = {static_cast<double>(std::max(burst, 1)), now};
        fresh.logger = std::string(logger);
        fresh.counted = std::string(counted);
        fresh.perLogger = perLogger;
        kindIt = state.kinds.emplace(std::string(kindName), std::move(fresh)).first;
    }
    KindState& kind = kindIt->second;
    if (kind.open && now - kind.opened >= m_figures.window) {
        closeWindow(party, kind, notices);
    }

    // A kind's lines come back one per refill period, up to its burst.
    const double refillMs = static_cast<double>(m_figures.refill.count());
    const auto elapsedMs = [](TimePoint from, TimePoint to) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    kind.bucket.tokens =
        std::min<double>(std::max(burst, 1), kind.bucket.tokens + elapsedMs(kind.bucket.refilled, now) / refillMs);
    kind.bucket.refilled = now;
    // The party's lines of all kinds: half the window's figure at once, the other half over the window, so that no
    // window of that length holds more than the figure.
    const double half = m_figures.perWindow / 2.0;
    state.all.tokens = std::min(half, state.all.tokens + elapsedMs(state.all.refilled, now) * half /
                                                             static_cast<double>(m_figures.window.count()));
    state.all.refilled = now;

    if (kind.bucket.tokens >= 1 && state.all.tokens >= 1) {
        kind.bucket.tokens -= 1;
        state.all.tokens -= 1;
        return true;
    }
    if (!kind.open) {
        kind.open = true;
        kind.opened = now;
        kind.held = 0;
        if (!holding.empty()) {
            notices.push_back({kind.logger, format(holding, burst)});
        }
    }
    ++kind.held;
    return false;
}

void LogBudget::closeWindow(const std::string& party, KindState& state, std::vector<Notice>& notices) {
    if (state.held > 0 && state.perLogger) {
        notices.push_back(
            {state.logger, fmt::format("{} more lines caused by {} were not logged one by one", state.held, party)});
    } else if (state.held > 0 && !state.counted.empty()) {
        notices.push_back({state.logger, format(state.counted, state.held)});
    }
    state.open = false;
    state.held = 0;
}

void LogBudget::sweepLocked(TimePoint now, std::vector<Notice>& notices) {
    m_swept = now;
    for (auto& [name, party] : m_parties) {
        for (auto& [kindName, kind] : party.kinds) {
            if (kind.open && now - kind.opened >= m_figures.window) {
                closeWindow(name, kind, notices);
            }
        }
    }
}

LogBudget::Party& LogBudget::partyLocked(const std::string& party, TimePoint now, std::vector<Notice>& notices) {
    if (const auto known = m_parties.find(party); known != m_parties.end()) {
        known->second.touched = now;
        return known->second;
    }
    if (m_parties.size() >= m_figures.parties) {
        // Forget the party touched longest ago; its count lines are said first. One that has been quiet for a
        // window has its whole budget back anyway.
        auto oldest = std::min_element(m_parties.begin(), m_parties.end(), [](const auto& a, const auto& b) {
            return a.second.touched < b.second.touched;
        });
        for (auto& [kindName, kind] : oldest->second.kinds) {
            if (kind.open) {
                closeWindow(oldest->first, kind, notices);
            }
        }
        m_parties.erase(oldest);
    }
    Party fresh;
    fresh.all = {m_figures.perWindow / 2.0, now};
    fresh.touched = now;
    return m_parties.emplace(party, std::move(fresh)).first->second;
}

void LogBudget::write(const std::vector<Notice>& notices) {
    if (notices.empty()) {
        return;
    }
    const bool outer = std::exchange(t_writingNotice, true);
    for (const auto& notice : notices) {
        try {
            tavro_logger::namedLogger(notice.logger)->info("{}", notice.text);
        } catch (...) {
            // A notice that cannot be written is dropped.
        }
    }
    t_writingNotice = outer;
}
