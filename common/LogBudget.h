#pragma once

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
// out of its log. Each kind of line has a burst and then comes back at about one line a second; all kinds of one
// party together write at most `perMinute` lines a minute. What is held back is counted: a kind's count line is
// written once its window (a minute) ends, so at most once a minute. The state belongs to the party, not to the act
// that causes the lines: a new connection, change or read starts nothing afresh.
class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Figures {
        // A kind's lines come back one per this.
        std::chrono::milliseconds refill{1000};
        // Lines of all kinds of one party in one window.
        int perWindow = 1000;
        // At most one count line per kind and party per window.
        std::chrono::milliseconds window{60000};
        // Parties remembered at once; past it the idle ones are forgotten first.
        std::size_t parties = 4096;
    };

    // One kind of line, defined once where its lines are written. The texts take one "{}" each; the lines are
    // written at info level under the logger named `logger`.
    struct Kind {
        std::string name;
        std::string logger;
        int burst = 32;
        // Said when a window starts to hold lines back, with the burst (empty: nothing is said then).
        std::string holding;
        // Said when the window ends, with the number of lines held back in it.
        std::string counted;
    };

    // A line the budget writes itself.
    struct Notice {
        std::string logger;
        std::string text;
    };

    LogBudget();
    explicit LogBudget(Figures figures, std::function<Clock::time_point()> now = &Clock::now);

    // The budget of the whole process: parties keep their state for the process's life.
    static LogBudget& shared();
    // Starts afresh with other figures and clock: tests shorten the window and the refill with it.
    void reset(Figures figures, std::function<Clock::time_point()> now = &Clock::now);

    // The party of a local account and of a gateway.
    static std::string accountParty(std::uint32_t uid);
    static std::string gatewayParty(std::string_view host);

    // Whether a line of `kind` caused by `party` may be written; one that may not is counted. The notices due are
    // written before it returns (under their own loggers).
    bool take(const std::string& party, const Kind& kind);
    // The same for the party whose scope is open on this thread; without one the line is always written.
    bool take(const Kind& kind);

    // Writes the count lines whose windows have ended.
    void sweep();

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

    // For the program's log sink: whether the line a logger of that name is writing now may be written. The
    // notices due are added to `notices` for the sink to write itself.
    bool admitLine(std::string_view loggerName, std::vector<Notice>& notices);
    // Whether the sink should ask admitLine at all (a scope is open and the line is not paid for).
    static bool chargesThisThread();

    // The figures a kind of lines from a party's requests or messages gets by default, per logger.
    static constexpr int burstPerLogger = 32;
    static constexpr std::size_t maxHostName = 255;

private:
    using TimePoint = Clock::time_point;
    struct Bucket {
        double tokens = 0;
        TimePoint refilled;
    };
    struct KindState {
        Bucket bucket;
        // The window that holds lines back: when it began and how many it held.
        bool open = false;
        TimePoint opened;
        std::int64_t held = 0;
        std::string logger;
        std::string counted;
        // A kind per logger, for the lines written in a party's scope: its count line names the party.
        bool perLogger = false;
    };
    struct Party {
        Bucket all;
        std::map<std::string, KindState, std::less<>> kinds;
        TimePoint touched;
    };

    bool takeLocked(const std::string& party, std::string_view kindName, std::string_view logger, int burst,
                    std::string_view holding, std::string_view counted, TimePoint now, std::vector<Notice>& notices,
                    bool perLogger = false);
    void sweepLocked(TimePoint now, std::vector<Notice>& notices);
    void closeWindow(const std::string& party, KindState& state, std::vector<Notice>& notices);
    Party& partyLocked(const std::string& party, TimePoint now, std::vector<Notice>& notices);
    static void write(const std::vector<Notice>& notices);

    Figures m_figures;
    std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, Party, std::less<>> m_parties;
    TimePoint m_swept;
};
