#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// What another party makes the log say (a local account through its requests, a gateway through its messages, an
// account through its files) is drawn from that party's budget, so that no party can rotate the program's history
// out of its log. A party pays for its lines and for the bytes its store keeps of them: each kind of line has a
// burst and then comes back at about one line a second, and all kinds of one party together write at most
// `perWindow` lines and `bytesPerWindow` bytes in any window. What is held back is counted: a kind's count line is
// written once its window (a minute) ends, so at most once a minute, and at the level of the notice that said
// counting begins (warn), so that a client that sets the level to warn never sees a count promised and not given.
// The state belongs to the party, not to the act that causes the lines: a new connection, change or read starts
// nothing afresh. Lines of no party at all, once the program asks for it, are drawn from a budget of the program's
// own per logger, so that a flood of one kind holds back none of the program's other lines.
class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    // The bursts a kind of a party's lines gets per logger, and each logger of the program's own lines.
    static constexpr int burstPerLogger = 300;
    static constexpr int ownBurstPerLogger = 300;
    static constexpr std::size_t maxHostName = 255;
    // The most a record a party causes costs its store; a longer line is cut to it.
    static constexpr std::size_t maxRecordBytes = 8 * 1024;

    // What a party writes at once and what comes back to it over a window, as shares of the window's figures
    // (perWindow, bytesPerWindow below): with the defaults a burst of 700 lines and 768 KiB, then 250 lines and
    // about 205 KiB a minute. Burst and refill together stay a little under the window's figure, so that no window
    // holds more, the count lines it may cause included. Lines keep most of it for a burst (a few sign-ins at the
    // finest level come at once); bytes, whose lines are mostly short, keep less.
    static constexpr double lineBurstShare = 0.7;
    static constexpr double lineRefillShare = 0.25;
    static constexpr double byteBurstShare = 0.75;
    static constexpr double byteRefillShare = 0.2;

    struct Figures {
        // A kind's lines come back one per this.
        std::chrono::milliseconds refill{1000};
        // Lines of all kinds of one party in any window: the burst and the refill above are shares of it.
        int perWindow = 1000;
        // Bytes the store keeps of all lines of one party in any window: the same shares.
        std::uint64_t bytesPerWindow = 1024 * 1024;
        // At most one count line per kind and party per window.
        std::chrono::milliseconds window{60000};
        // Parties remembered at once; past it the idle ones are forgotten first.
        std::size_t parties = 4096;
        // The burst of each logger's lines in a party's scope.
        int loggerBurst = burstPerLogger;
        // The burst of each logger's lines of no party, and the bytes of them in any window.
        int ownBurst = ownBurstPerLogger;
        std::uint64_t ownBytesPerWindow = 1024 * 1024;
    };

    // One kind of line, defined once where its lines are written. The texts take one "{}" each; the lines are
    // written under the logger named `logger`. Kinds of one name are one budget: a kind's lines written under
    // another logger are another Kind of the same name and texts.
    struct Kind {
        std::string name;
        std::string logger;
        int burst = 32;
        // Said (at warn level) when a window starts to hold lines back, with the number of lines written since the
        // kind's last count (empty: nothing is said then).
        std::string holding;
        // Said when the window ends, with the number of lines held back in it: at warn level when the kind has a
        // holding notice, else at info.
        std::string counted;
    };

    // A line the budget writes itself.
    struct Notice {
        std::string logger;
        std::string text;
        bool warn = false;
    };

    LogBudget();
    explicit LogBudget(Figures figures, std::function<Clock::time_point()> now = &Clock::now);

    // The budget of the whole process: parties keep their state for the process's life.
    static LogBudget& shared();
    // Starts afresh with other figures and clock: tests shorten the window and the refill with it. Whether lines
    // of no party are charged is kept.
    void reset(Figures figures, std::function<Clock::time_point()> now = &Clock::now);

    // The party of a local account and of a gateway. Every uid that is no account of the machine (a subordinate
    // uid any user may map, a peer the kernel no longer names) shares one party.
    static std::string accountParty(std::uint32_t uid);
    static std::string strangerParty();
    static std::string gatewayParty(std::string_view host);

    // Whether a line of `kind` caused by `party` may be written; one that may not is counted. The notices due are
    // written before it returns (under their own loggers: the logger of the kind's last line held back).
    // A line taken leaves a paid mark on the thread: the next line the sink sees there, if it is of the kind's
    // logger, is taken as that line and costs the party only its bytes, not a line of the logger's own kind as
    // well. Any next line, or a scope opened or closed, ends the mark: a taken line that the level filters out
    // leaves the mark to the next line, which uses it only when it is of the kind's logger.
    bool take(const std::string& party, const Kind& kind);
    // The same for the party whose scope is open on this thread; without one the line is always written.
    bool take(const Kind& kind);

    // Writes the count lines whose windows have ended.
    void sweep();
    // Writes the count lines of every window still open, ended or not: at the program's stop.
    void flush();

    // Lines written where no party's scope is open are charged to the program's own budget, per logger. Off by
    // default: a program turns it on when outside input reaches threads it does not scope (the service).
    void setChargeOwnLines(bool on);

    // While a scope is open on a thread, every line the program's loggers write on that thread is charged to its
    // party, under a kind per logger, unless the line was taken from the budget already (take() above) or is one of
    // the budget's own notices. Scopes nest: the innermost holds. A scope of the empty party opens nothing, so that
    // a party carried to another thread or a later turn (currentPartyName) is opened there as it was.
    class Scope {
    public:
        explicit Scope(std::string party);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::string m_party;
        const std::string* m_outer;
    };
    // The party of the innermost open scope of this thread, or null.
    static const std::string* currentParty();
    // The same as a copy to carry along: empty without a scope.
    static std::string currentPartyName();

    // What the sink does with one line.
    struct Verdict {
        bool write = true;
        // The text to write in place of the line's own when it was cut (empty: the line's own).
        std::string cut;
    };
    // For the program's log sink: whether the line a logger of that name is writing now may be written, and its
    // text cut to what one record may cost. `frameBytes` tells what the store adds to a record of a logger around
    // the text (asked only for a line that is charged). The notices due are added to `notices` for the sink to
    // write itself.
    using FrameBytes = std::size_t (*)(std::string_view loggerName);
    Verdict admitLine(std::string_view loggerName, std::string_view text, FrameBytes frameBytes,
                      std::vector<Notice>& notices);

    // The text cut so that the store keeps at most `maxBytes` of it (escaped as the event log escapes it), never
    // within a UTF-8 sequence, with a mark of its whole length; the text itself when it fits.
    static std::string cutToStored(std::string_view text, std::size_t maxBytes);

private:
    using TimePoint = Clock::time_point;
    struct Bucket {
        double tokens = 0;
        TimePoint refilled;
    };
    enum class Sort { Named, PerLogger, Own };
    struct KindState {
        Bucket lines;
        // Of a kind of the program's own lines only: the party's bytes are the party's.
        Bucket bytes;
        // The window that holds lines back: when it began and how many it held; the lines written since the last
        // window ended.
        bool open = false;
        TimePoint opened;
        std::int64_t held = 0;
        std::int64_t written = 0;
        std::string logger;
        std::string counted;
        // Whether its count closes a holding notice, and so is said at that notice's level.
        bool warnCount = false;
        Sort sort = Sort::Named;
    };
    struct Party {
        Bucket lines;
        Bucket bytes;
        std::map<std::string, KindState, std::less<>> kinds;
        TimePoint touched;
    };
    struct Charge {
        std::string_view kind;
        std::string_view logger;
        int burst = 0;
        std::string_view holding;
        std::string_view counted;
        Sort sort = Sort::Named;
        // Bytes the store keeps of the line; whether its line was paid for already.
        std::uint64_t bytes = 0;
        bool linePaid = false;
    };

    bool takeLocked(const std::string& party, const Charge& charge, TimePoint now, std::vector<Notice>& notices);
    bool takeOwnLocked(const Charge& charge, TimePoint now, std::vector<Notice>& notices);
    KindState& kindLocked(Party& state, const Charge& charge, TimePoint now);
    void refillLocked(Bucket& bucket, double capacity, double perWindow, TimePoint now) const;
    static void holdLocked(KindState& kind, const Charge& charge, TimePoint now, std::vector<Notice>& notices);
    void sweepLocked(TimePoint now, bool all, std::vector<Notice>& notices);
    void closeWindow(const std::string& party, KindState& state, std::vector<Notice>& notices);
    Party& partyLocked(const std::string& party, TimePoint now, std::vector<Notice>& notices);
    static void write(const std::vector<Notice>& notices);

    Figures m_figures;
    std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, Party, std::less<>> m_parties;
    // The program's own lines, a kind per logger; never forgotten (the loggers are the program's).
    Party m_own;
    std::atomic<bool> m_chargeOwn{false};
    TimePoint m_swept;
};
