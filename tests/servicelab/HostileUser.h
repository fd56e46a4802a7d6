#pragma once

#include "ServiceLab.h"
#include "SystemFixtures.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// What the service-lab tests of a plain local user share: the real service under its supervisor, a throw-away
// account whose client is the session, and its processes.
namespace tavro::test {

inline long long nowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Runs the body in a process of the user's own, forked from this one; the body may only make system calls (this
// process has threads). Returns the child's pid.
inline pid_t forkAsUser(const TestUser& user, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    return pid;
}

inline int exitCodeOf(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connected socket to the service, made in the child; -1 when it cannot connect.
inline int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

// Reads what the service sends until the text arrives (true) or the time is up or the connection ends (false);
// what came before and with it is passed over. Made in the child.
inline bool awaitText(int fd, const char* text, long long timeoutMs) {
    const std::size_t length = std::strlen(text);
    char buffer[65536];
    std::size_t kept = 0;
    for (const long long end = nowMs() + timeoutMs; nowMs() < end;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer + kept, sizeof buffer - 1 - kept, 0);
        if (got <= 0) {
            return false;
        }
        kept += static_cast<std::size_t>(got);
        buffer[kept] = '\0';
        if (std::strstr(buffer, text) != nullptr) {
            return true;
        }
        // Only the tail that may hold the start of the text is kept.
        if (kept >= length && kept > sizeof buffer / 2) {
            std::memmove(buffer, buffer + kept - length, length);
            kept = length;
        }
    }
    return false;
}

// Whether the service greets the connection as its client's session (its first state message, rather than the
// refusal while another client holds the one slot) within the time; made in the child.
inline bool greetedAsSession(int fd, long long timeoutMs) {
    return awaitText(fd, "\"message_type\":26", timeoutMs);
}

// Sends the lines, then a request that is answered, and waits for the answer: by then every line was handled (what a
// client closes its connection on before the service read it is never handled). Made in the child.
inline bool sendHandled(int fd, const std::string& lines, long long timeoutMs) {
    static constexpr char answered[] = "{\"message_type\":10}\n";
    return ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size()) &&
           ::send(fd, answered, sizeof answered - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answered - 1) &&
           awaitText(fd, "\"message_type\":14", timeoutMs);
}

// The real service under its supervisor and a plain account of the machine, with a folder of its own.
class HostileUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
        ASSERT_TRUE(user.valid());
        lab = std::make_unique<ServiceLab>();
        // A folder of the user's own, as its home would be.
        own = lab->stateDir() / ("own-" + user.name());
        std::filesystem::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);
        ::chmod(own.c_str(), 0700);
        socketPath = (lab->stateDir() / "pipes" / "Tavro").string();
    }
    void TearDown() override { lab.reset(); }

    uint32_t startRunning() {
        EXPECT_TRUE(lab->startSupervisor());
        const auto started = lab->service({"--start"});
        EXPECT_EQ(started.exitCode, 0) << started.err;
        EXPECT_TRUE(lab->waitForState(platform::services::state::Running));
        EXPECT_TRUE(lab->waitForClients());
        return lab->record() ? lab->record()->processId : 0;
    }

    // Root's request, tried until answered (the service takes one client at a time, and the previous one's end
    // may not have been seen yet); how long it took, or none when it never was.
    std::optional<std::chrono::milliseconds> rootIsAnswered(std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            const auto run = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"}, {}, {}, 3000);
            if (run.exitCode == 0) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            }
        }
        return std::nullopt;
    }

    // A record of root's in the channel, tried until answered: what follows it is what the test measures.
    bool markChannel(const std::string& marker) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto run = lab->pipe(
                {QString(R"({"message_type": 34, "log_level": "%1"})").arg(marker.c_str()), R"({"message_type": 10})"},
                {"PrintJsonConfigResponse"}, {}, {}, 3000);
            if (run.exitCode == 0) {
                return true;
            }
        }
        return false;
    }

    TestUser user{"tavrohu"};
    std::unique_ptr<ServiceLab> lab;
    std::filesystem::path own;
    std::string socketPath;
};

} // namespace tavro::test
