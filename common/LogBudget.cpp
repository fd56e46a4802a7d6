/*
 * Rations log lines and their bytes per party with token buckets, and counts the lines held back
 * so that they are reported later as summary notices. A party is named by a thread-local Scope or
 * passed to take(). take() pays for a named kind's line in advance and leaves a per-thread mark.
 * admitLine() then charges only that line's bytes, or charges line and bytes itself per logger, or
 * charges the budget for lines with no party. One mutex guards every bucket and window; notices
 * gathered under it are written after it is released.
 */
#include "LogBudget.h"

#include "Logger.h"
#include "platform/EventLog.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace {

// The innermost scope's party, the party whose take() paid for the line about to be written, and a notice being
// written: each on its thread.
thread_local const std::string* t_party = nullptr;
thread_local std::string t_paidBy;
// The logger whose take() set the mark; the mark pays only for the next line from that same
// logger.
thread_local std::string t_paidLogger;
thread_local bool t_writingNotice = false;

// Fills the one value into a counting text; a text that is not a valid pattern for one integer is
// used as it stands instead of throwing.
std::string format(std::string_view text, std::int64_t value) {
    try {
        return fmt::format(fmt::runtime(text), value);
    } catch (const fmt::format_error&) {
        return std::string(text);
    }
}

// Kept as a double so that time shorter than a millisecond still refills a bucket by a fraction.
double millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

LogBudget::LogBudget() : LogBudget(Figures{}) {}

LogBudget::LogBudget(Figures figures, std::function<Clock::time_point()> now)
    : m_figures(figures), m_now(std::move(now)), m_swept(m_now()) {
    // The clamps keep the arithmetic sound. A window allows at least two lines and two records'
    // worth of bytes, so half of ownBytesPerWindow still covers one whole record. There is at
    // least one party slot for eviction to free. Refill and window are at least 1 ms because both
    // are divisors.
    m_figures.perWindow = std::max(m_figures.perWindow, 2);
    m_figures.bytesPerWindow = std::max<std::uint64_t>(m_figures.bytesPerWindow, 2 * maxRecordBytes);
    m_figures.ownBytesPerWindow = std::max<std::uint64_t>(m_figures.ownBytesPerWindow, 2 * maxRecordBytes);
    m_figures.parties = std::max<std::size_t>(m_figures.parties, 1);
    m_figures.loggerBurst = std::max(m_figures.loggerBurst, 1);
    m_figures.ownBurst = std::max(m_figures.ownBurst, 1);
    if (m_figures.refill.count() <= 0) {
        m_figures.refill = std::chrono::milliseconds(1);
    }
    if (m_figures.window.count() <= 0) {
        m_figures.window = std::chrono::milliseconds(1);
    }
}

void LogBudget::reset(Figures figures, std::function<Clock::time_point()> now) {
    // Built first so that the new figures pass through the constructor's clamps; only the result
    // is copied in under the lock, and all parties and the own budget start over.
    LogBudget fresh(figures, std::move(now));
    std::lock_guard lock(m_mutex);
    m_figures = fresh.m_figures;
    m_now = std::move(fresh.m_now);
    m_parties.clear();
    m_own = Party{};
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

std::string LogBudget::strangerParty() {
    return "uids without an account";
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
        const Charge charge{kind.name, kind.logger, kind.burst, kind.holding, kind.counted, Sort::Named, 0, false};
        taken = takeLocked(party, charge, m_now(), notices);
    }
    // Notices are written only after the lock is released, so the loggers they go through never
    // run inside it.
    write(notices);
    // The paid mark (see the header).
    if (taken) {
        t_paidBy = party;
        t_paidLogger = kind.logger;
    }
    return taken;
}

bool LogBudget::take(const Kind& kind) {
    // With no scope open on this thread, the line is not limited at all.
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
        sweepLocked(m_now(), false, notices);
    }
    write(notices);
}

void LogBudget::flush() {
    std::vector<Notice> notices;
    {
        std::lock_guard lock(m_mutex);
        sweepLocked(m_now(), true, notices);
    }
    write(notices);
}

void LogBudget::setChargeOwnLines(bool on) {
    m_chargeOwn = on;
}

// Returns the text whole when its escaped form fits maxBytes. Otherwise it keeps the longest
// prefix that fits beside the cut mark, which carries the whole text's size. When maxBytes is
// smaller than the mark, room is 0 and only the mark remains.
std::string LogBudget::cutToStored(std::string_view text, std::size_t maxBytes) {
    if (platform::eventlog::escapedFit(text, maxBytes) == text.size()) {
        return std::string(text);
    }
    const std::string mark = fmt::format("… [cut, {} bytes in all]", text.size());
    const std::size_t room = maxBytes - std::min(maxBytes, platform::eventlog::escapedSize(mark));
    return std::string(text.substr(0, platform::eventlog::escapedFit(text, room))) + mark;
}

LogBudget::Verdict LogBudget::admitLine(std::string_view loggerName, std::string_view text, FrameBytes frameBytes,
                                        std::vector<Notice>& notices) {
    Verdict verdict;
    if (t_writingNotice) {
        return verdict;
    }
    // This line uses up the paid mark either way; the mark counts only when the same logger set
    // it, and otherwise the line pays for its own count.
    std::string paidBy = std::exchange(t_paidBy, std::string());
    if (std::exchange(t_paidLogger, std::string()) != loggerName) {
        paidBy.clear();
    }
    const std::string* party = !paidBy.empty() ? &paidBy : t_party;
    // A line with no party is charged to the own budget only while setChargeOwnLines is on;
    // otherwise it passes with the default verdict.
    if (party == nullptr && !m_chargeOwn.load()) {
        return verdict;
    }
    // One record costs at most its bound, whoever caused it.
    const std::size_t frame = frameBytes(loggerName);
    // A frame of maxRecordBytes or more leaves a room of 0, so the text is cut down to just its
    // mark.
    const std::size_t room = maxRecordBytes - std::min(maxRecordBytes, frame);
    std::size_t escaped = 0;
    if (platform::eventlog::escapedFit(text, room, &escaped) < text.size()) {
        verdict.cut = cutToStored(text, room);
        escaped = platform::eventlog::escapedSize(verdict.cut);
    }
    const std::uint64_t bytes = frame + escaped;
    std::lock_guard lock(m_mutex);
    const TimePoint now = m_now();
    if (party == nullptr) {
        const Charge charge{loggerName, loggerName, m_figures.ownBurst, {}, {}, Sort::Own, bytes, false};
        verdict.write = takeOwnLocked(charge, now, notices);
        return verdict;
    }
    // The count line of a logger's lines names the party (see closeWindow).
    const Charge charge{loggerName, loggerName, m_figures.loggerBurst, {}, {}, Sort::PerLogger, bytes, !paidBy.empty()};
    verdict.write = takeLocked(*party, charge, now, notices);
    return verdict;
}

const std::string* LogBudget::currentParty() {
    return t_party;
}

std::string LogBudget::currentPartyName() {
    return t_party != nullptr ? *t_party : std::string();
}

// An empty party opens no scope, and the thread keeps its current one. t_party points into this
// object, and each scope puts back the pointer it saw when opened, so scopes on one thread must
// close in reverse order.
LogBudget::Scope::Scope(std::string party) : m_party(std::move(party)), m_outer(t_party) {
    if (m_party.empty()) {
        return;
    }
    t_party = &m_party;
    // A mark left by the outer party must not pay for a line written inside this one.
    t_paidBy.clear();
}

LogBudget::Scope::~Scope() {
    if (m_party.empty()) {
        return;
    }
    t_party = m_outer;
    t_paidBy.clear();
}

void LogBudget::refillLocked(Bucket& bucket, double capacity, double perWindow, TimePoint now) const {
    // Tokens grow with elapsed time at perWindow per window, capped at capacity: with a 1000 ms
    // window and perWindow 10, 250 ms adds 2.5 tokens.
    bucket.tokens = std::min(capacity, bucket.tokens + millisecondsBetween(bucket.refilled, now) * perWindow /
                                                           static_cast<double>(m_figures.window.count()));
    bucket.refilled = now;
}

LogBudget::KindState& LogBudget::kindLocked(Party& state, const Charge& charge, TimePoint now) {
    auto kindIt = state.kinds.find(charge.kind);
    if (kindIt == state.kinds.end()) {
        KindState fresh;
        // A new kind starts with its whole burst of lines; its byte bucket, which only
        // takeOwnLocked uses, starts at half of ownBytesPerWindow.
        fresh.lines = {static_cast<double>(std::max(charge.burst, 1)), now};
        fresh.bytes = {static_cast<double>(m_figures.ownBytesPerWindow) / 2, now};
        // The kind's logger, counted text and sort are fixed by its first charge; only the logger
        // changes later, in holdLocked.
        fresh.logger = std::string(charge.logger);
        fresh.counted = std::string(charge.counted);
        fresh.warnCount = !charge.holding.empty();
        fresh.sort = charge.sort;
        kindIt = state.kinds.emplace(std::string(charge.kind), std::move(fresh)).first;
    }
    KindState& kind = kindIt->second;
    // A kind's lines come back one per refill period, up to its burst.
    const double perWindow =
        static_cast<double>(m_figures.window.count()) / static_cast<double>(m_figures.refill.count());
    refillLocked(kind.lines, std::max(charge.burst, 1), perWindow, now);
    return kind;
}

void LogBudget::holdLocked(KindState& kind, const Charge& charge, TimePoint now, std::vector<Notice>& notices) {
    // The notices stand where the line held back would have: a kind's lines may come from more than one logger.
    if (kind.logger != charge.logger) {
        kind.logger = std::string(charge.logger);
    }
    // The first held line opens the window; each later one only adds to held until closeWindow
    // reports the count and resets it.
    if (!kind.open) {
        kind.open = true;
        kind.opened = now;
        kind.held = 0;
        // It says how many were written since the last count; right after a count there is nothing new to say.
        if (!charge.holding.empty() && kind.written > 0) {
            notices.push_back({kind.logger, format(charge.holding, kind.written), true});
        }
    }
    ++kind.held;
}

bool LogBudget::takeLocked(const std::string& party, const Charge& charge, TimePoint now,
                           std::vector<Notice>& notices) {
    // Sweeping at most once per refill period limits how often every party is walked.
    if (now - m_swept >= m_figures.refill) {
        sweepLocked(now, false, notices);
    }
    Party& state = partyLocked(party, now, notices);
    KindState& kind = kindLocked(state, charge, now);
    // An aged window is closed before this charge, so its count goes out ahead of the new
    // window's.
    if (kind.open && now - kind.opened >= m_figures.window) {
        closeWindow(party, kind, notices);
    }
    refillLocked(state.lines, m_figures.perWindow * lineBurstShare, m_figures.perWindow * lineRefillShare, now);
    const auto bytesPerWindow = static_cast<double>(m_figures.bytesPerWindow);
    refillLocked(state.bytes, bytesPerWindow * byteBurstShare, bytesPerWindow * byteRefillShare, now);

    const auto bytes = static_cast<double>(charge.bytes);
    if (charge.linePaid) {
        // The line's count was paid by take(); its bytes are the party's all the same.
        if (state.bytes.tokens >= bytes) {
            state.bytes.tokens -= bytes;
            return true;
        }
    } else if (kind.lines.tokens >= 1 && state.lines.tokens >= 1 && state.bytes.tokens >= bytes) {
        kind.lines.tokens -= 1;
        state.lines.tokens -= 1;
        state.bytes.tokens -= bytes;
        ++kind.written;
        return true;
    }
    // Every charge that fails, paid or not, is held and counted.
    holdLocked(kind, charge, now, notices);
    return false;
}

bool LogBudget::takeOwnLocked(const Charge& charge, TimePoint now, std::vector<Notice>& notices) {
    if (now - m_swept >= m_figures.refill) {
        sweepLocked(now, false, notices);
    }
    static const std::string own;
    KindState& kind = kindLocked(m_own, charge, now);
    if (kind.open && now - kind.opened >= m_figures.window) {
        closeWindow(own, kind, notices);
    }
    const auto bytesPerWindow = static_cast<double>(m_figures.ownBytesPerWindow);
    // Half of ownBytesPerWindow is both the capacity and the refill per window; the constructor
    // keeps that at one record or more, so any record can eventually be paid.
    refillLocked(kind.bytes, bytesPerWindow / 2, bytesPerWindow / 2, now);
    const auto bytes = static_cast<double>(charge.bytes);
    if (kind.lines.tokens >= 1 && kind.bytes.tokens >= bytes) {
        kind.lines.tokens -= 1;
        kind.bytes.tokens -= bytes;
        ++kind.written;
        return true;
    }
    holdLocked(kind, charge, now, notices);
    return false;
}

void LogBudget::closeWindow(const std::string& party, KindState& state, std::vector<Notice>& notices) {
    if (state.held > 0) {
        // A named kind without a counted text closes silently; its count is a warning only when
        // the kind was given a holding text.
        switch (state.sort) {
        case Sort::PerLogger:
            notices.push_back({state.logger, fmt::format("{} more lines caused by {} were not logged one by one",
                                                         state.held, party)});
            break;
        case Sort::Own:
            notices.push_back({state.logger, fmt::format("{} more lines were not logged one by one", state.held)});
            break;
        case Sort::Named:
            if (!state.counted.empty()) {
                notices.push_back({state.logger, format(state.counted, state.held), state.warnCount});
            }
            break;
        }
    }
    // written is reset too, so the next holding notice counts only lines written after this count.
    state.open = false;
    state.held = 0;
    state.written = 0;
}

// all, from flush(), closes every open window whatever its age; a plain sweep closes only windows
// that are a whole window old.
void LogBudget::sweepLocked(TimePoint now, bool all, std::vector<Notice>& notices) {
    m_swept = now;
    const auto sweepParty = [&](const std::string& name, Party& party) {
        for (auto& [kindName, kind] : party.kinds) {
            if (kind.open && (all || now - kind.opened >= m_figures.window)) {
                closeWindow(name, kind, notices);
            }
        }
    };
    for (auto& [name, party] : m_parties) {
        sweepParty(name, party);
    }
    sweepParty({}, m_own);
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
    fresh.lines = {m_figures.perWindow * lineBurstShare, now};
    fresh.bytes = {static_cast<double>(m_figures.bytesPerWindow) * byteBurstShare, now};
    fresh.touched = now;
    return m_parties.emplace(party, std::move(fresh)).first->second;
}

void LogBudget::write(const std::vector<Notice>& notices) {
    if (notices.empty()) {
        return;
    }
    // The flag makes admitLine pass the notices' own lines without charging them. The previous
    // value is restored instead of false, so a nested write keeps the flag set.
    const bool outer = std::exchange(t_writingNotice, true);
    for (const auto& notice : notices) {
        try {
            const auto logger = tavro_logger::namedLogger(notice.logger);
            if (notice.warn) {
                logger->warn("{}", notice.text);
            } else {
                logger->info("{}", notice.text);
            }
        } catch (...) {
            // A notice that cannot be written is dropped.
        }
    }
    t_writingNotice = outer;
}
