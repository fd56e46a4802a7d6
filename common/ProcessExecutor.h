#pragma once

#include <QByteArray>
#include <string>
#include <string_view>
#include <vector>

// Runs console tools and opens URLs for the user. Holds no state.
class ProcessExecutor {
public:
    static constexpr int defaultTimeoutMs = 30000;

    // Runs the program with the arguments (each one argument, no shell; local 8-bit text), waits at most
    // timeoutMs for it and stores what it wrote to each stream into the given arrays. Returns its exit code, or
    // -1 when it could not be started, crashed or ran past the time limit (it is then killed; the output read so
    // far is kept).
    static int exec(std::string_view program, const std::vector<std::string>& args, QByteArray* stdOut = nullptr,
                    QByteArray* stdErr = nullptr, int timeoutMs = defaultTimeoutMs);

    // Opens a web page in the user's browser: args are exactly the verb "open" and an http or https URL with a
    // host. Anything else, or an opener that cannot be started, throws tavro::Exception.
    static void run(const std::vector<const char*>& args);
};
