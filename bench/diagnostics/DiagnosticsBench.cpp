// One diagnostics collection over a large event log, next to "zip -5" of the same lines.
#include "DiagnosticsHandler.h"
#include "platform/EventLog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::string(field).size()));
        }
    }
    return 0;
}

std::string systemTime(std::time_t t, int nanos) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
    return text;
}

// Records as the event-log sink writes them, spread over the last 24 hours, both programs mixed.
void seed(const fs::path& file, size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    const std::time_t now = std::time(nullptr);
    size_t written = 0;
    size_t count = 0;
    const size_t estimate = bytes / 420 + 1;
    while (written < bytes) {
        const auto at = now - 86400 + static_cast<std::time_t>(count * 86400 / estimate);
        const bool client = count % 5 == 0;
        std::string line = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider "
                           "Name=\"";
        line += client ? "TavroClient" : "TavroService";
        line += "\"/><EventID>1000</EventID><Level>" + std::to_string(2 + count % 3) +
                "</Level><TimeCreated SystemTime=\"" + systemTime(at, static_cast<int>(count % 1000000000)) +
                "\"/><Execution ProcessID=\"" + std::to_string(1000 + count % 7) + "\" ThreadID=\"" +
                std::to_string(2000 + count % 13) +
                "\"/><Channel>Application</Channel><Computer>BENCH</Computer></System><EventData><Data>";
        line += client ? "ServiceConnection: " : "Tunnel: ";
        line += "packet statistics rx=" + std::to_string(count * 1500) + " tx=" + std::to_string(count * 700) +
                " peer 10.0." + std::to_string(count % 256) + "." + std::to_string(count % 200) +
                " handshake ok, next in " + std::to_string(count % 120) + " s";
        line += "</Data></EventData></Event>\n";
        out << line;
        written += line.size();
        ++count;
    }
}

// Writers' files as root makes them for accounts that once connected, each with records of the last hours.
void seedWriters(std::size_t writers, std::size_t bytesEach) {
    constexpr uid_t firstUid = 300000;
    for (std::size_t i = 0; i < writers; ++i) {
        const auto uid = static_cast<uid_t>(firstUid + i);
        if (!platform::eventlog::provideWriterFiles("Application", uid)) {
            std::fprintf(stderr, "writer files of uid %u cannot be made (run as root)\n", uid);
            std::exit(1);
        }
        seed(platform::eventlog::writerFile("Application", uid), bytesEach);
    }
}

// One collection into a fresh folder; its time in seconds, or a negative one when it failed.
double collectOnce(const std::string& outDir) {
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    DiagnosticsHandler handler;
    handler.setRequester({::getpid(), ::getuid(), ::getgid()});
    bool ok = false;
    QEventLoop loop;
    QObject::connect(
        &handler, &DiagnosticsHandler::collected, &loop,
        [&](const std::string& s, const std::string&, eDiagnostics::DiagnosticsResultCode, const std::string&) {
            ok = s.rfind("ok", 0) == 0;
            loop.quit();
        });
    const auto start = Clock::now();
    handler.collect(outDir);
    loop.exec();
    handler.waitForFinished();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1;
}

// One writer's two files filled to what a query reads of all writers with one record repeated, stamped minutes ago.
void fillWriter(const std::string& data) {
    constexpr uid_t uid = 300000;
    if (!platform::eventlog::provideWriterFiles("Application", uid)) {
        std::fprintf(stderr, "writer files of uid %u cannot be made (run as root)\n", uid);
        std::exit(1);
    }
    const std::string line = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>"
                             "<Provider Name=\"TavroClient\"/><EventID>1000</EventID><Level>4</Level>"
                             "<TimeCreated SystemTime=\"" +
                             systemTime(std::time(nullptr) - 600, 0) +
                             "\"/><Computer>BENCH</Computer></System><EventData>" + data + "</EventData></Event>\n";
    const auto file = platform::eventlog::writerFile("Application", uid);
    const auto each = platform::eventlog::maxWritersReadSize("Application") / 2;
    for (const auto& path : {platform::eventlog::previousFile(file), file}) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::uint64_t written = 0; written + line.size() <= each; written += line.size()) {
            out << line;
        }
    }
}

// What one collection over the writers' whole budget costs with records made to cost it most, against plain records
// of the same size, in the same run.
int worstWriters() {
    QTemporaryDir work;
    qputenv("TAVRO_STATE_DIR", (work.path() + "/state").toLocal8Bit());
    seed(platform::eventlog::channelFile("Application"), 1024 * 1024);
    const std::string outDir = work.path().toStdString() + "/out";
    constexpr std::size_t large = platform::eventlog::maxRecordSize - 1024;
    const auto repeat = [](const std::string& piece, std::size_t size) {
        std::string text;
        while (text.size() + piece.size() <= size) {
            text += piece;
        }
        return text;
    };
    std::string attributes;
    for (int i = 0; attributes.size() < large - 64; ++i) {
        attributes += " a" + std::to_string(i) + "=\"\"";
    }
    std::string deep = repeat("<a>", large / 7 * 3);
    deep += repeat("</a>", large / 7 * 4);
    const std::string small = "ServiceConnection: packet statistics rx=1500 tx=700 handshake ok, next in 30 s";
    const struct {
        const char* name;
        std::string data;
        std::string plain; // the reference: as many bytes of ordinary text
    } kinds[] = {
        {"secret values (\"pkey\":\"\xc3\xa9\")", "<Data>" + repeat("\"pkey\":\"\xc3\xa9\",", large) + "</Data>",
         "<Data>" + repeat("x", large) + "</Data>"},
        {"private-key blocks",
         "<Data>" + repeat("-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n", large) + "</Data>",
         "<Data>" + repeat("x", large) + "</Data>"},
        {"a tag of many attributes", "<Data" + attributes + ">x</Data>", "<Data>" + repeat("x", large) + "</Data>"},
        {"nested elements", "<Data>" + deep + "</Data>", "<Data>" + repeat("x", large) + "</Data>"},
        {"small records the toolkit reads", "<Data><!-- -->" + small + "</Data>", "<Data>" + small + "</Data>"},
    };
    std::printf("writers' budget: %.1f MB of one writer's records\n",
                static_cast<double>(platform::eventlog::maxWritersReadSize("Application")) / 1e6);
    double worst = 0;
    for (const auto& kind : kinds) {
        fillWriter(kind.plain);
        const double plain = collectOnce(outDir);
        fillWriter(kind.data);
        const double hostile = collectOnce(outDir);
        if (plain < 0 || hostile < 0) {
            std::fprintf(stderr, "a collection failed\n");
            return 1;
        }
        std::printf("%-36s %.2f s, plain records of that size %.2f s, ratio %.2f\n", kind.name, hostile, plain,
                    hostile / plain);
        worst = std::max(worst, hostile / plain);
    }
    std::printf("worst ratio %.2f\n", worst);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "worst-writers") {
        return worstWriters();
    }
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    // Accounts that once connected, each with its own event-log file (as root only).
    const size_t writers = argc > 2 ? std::stoul(argv[2]) : 0;
    QTemporaryDir work;
    qputenv("TAVRO_STATE_DIR", (work.path() + "/state").toLocal8Bit());
    const auto channel = platform::eventlog::channelFile("Application");
    seed(channel, megabytes * 1024 * 1024);
    const auto channelBytes = fs::file_size(channel);
    std::printf("channel: %.1f MB\n", static_cast<double>(channelBytes) / 1e6);
    seedWriters(writers, 256 * 1024);
    // What a query holds of all writers' records together, whatever their number.
    const auto writersBound = writers > 0 ? platform::eventlog::maxWritersReadSize("Application") : 0;
    if (writers > 0) {
        std::printf("writers: %zu of 256 KiB each, held at most %.1f MB\n", writers,
                    static_cast<double>(writersBound) / 1e6);
    }

    // Reference: zip -5 of the same lines.
    const auto zipStart = Clock::now();
    QProcess zip;
    zip.start("zip", {"-5", "-q", "-j", work.path() + "/reference.zip", QString::fromStdString(channel.string())});
    zip.waitForFinished(-1);
    const double zipSeconds = std::chrono::duration<double>(Clock::now() - zipStart).count();
    if (zip.exitCode() != 0) {
        std::fprintf(stderr, "zip failed\n");
        return 1;
    }

    const auto outDir = work.path().toStdString() + "/out";
    fs::create_directories(outDir);
    // Peak resident size from here on: the kernel's high-water mark is reset.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = statusKb("VmRSS:");
    DiagnosticsHandler handler;
    handler.setRequester({::getpid(), ::getuid(), ::getgid()});
    std::string status;
    QEventLoop loop;
    QObject::connect(
        &handler, &DiagnosticsHandler::collected, &loop,
        [&](const std::string& s, const std::string& message, eDiagnostics::DiagnosticsResultCode, const std::string&) {
            status = s + " " + message;
            loop.quit();
        });
    const auto start = Clock::now();
    handler.collect(outDir);
    loop.exec();
    handler.waitForFinished();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakGrowthKb = statusKb("VmHWM:") - rssBefore;

    std::printf("result: %s\n", status.c_str());
    std::printf("zip -5: %.2f s, collection: %.2f s, ratio %.2f (target <= 2)\n", zipSeconds, seconds,
                seconds / zipSeconds);
    std::printf("peak memory growth: %.1f MB, %.3f of the channel (target < 0.1)\n", peakGrowthKb / 1024.0,
                static_cast<double>(peakGrowthKb * 1024 - static_cast<long>(writersBound)) /
                    static_cast<double>(channelBytes));
    return status.rfind("ok", 0) == 0 ? 0 : 1;
}
