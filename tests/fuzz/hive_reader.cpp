// Arbitrary hive text (value types "variant" and "hex" included) through the registry hive reader. Besides the
// sanitizers: reading never recurses without bound; one read logs a few lines whatever the hive holds (one per reason
// a line is skipped, and one for a bound); the key paths a read holds are within a multiple of the hive's size (the
// run's memory bound is in hive_reader.options); a hive read without a skipped line writes back to text that reads to
// the same names and values again.
#include "FuzzInput.h"
#include "platform/LogLine.h"
#include "platform/RegistryFormat.h"

#include <QBuffer>

namespace {

QByteArray written(const QSettings::SettingsMap& map, bool& ok) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    ok = platform::registryformat::write(out, map);
    return out.data();
}

// Lines the reader logged, since the last read.
std::size_t g_logged = 0;
// Five reasons to skip a line, and one bound.
constexpr std::size_t mostLoggedPerRead = 6;

QSettings::SettingsMap readText(const QByteArray& text) {
    g_logged = 0;
    QBuffer in;
    in.setData(text);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    FUZZ_CHECK(platform::registryformat::read(in, map));
    FUZZ_CHECK(g_logged <= mostLoggedPerRead);
    return map;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) { ++g_logged; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const QSettings::SettingsMap first =
        readText(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    // Each value is held under its whole key path: what a read holds stays within a multiple of the hive.
    qsizetype keyText = 0;
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        keyText += it.key().size();
    }
    FUZZ_CHECK(keyText <= platform::registryformat::maxKeyText(static_cast<qsizetype>(size)));
    // A buffer has no file name: the reader's mark of a skipped line is the one of "no file", and the writer refuses
    // exactly when the reading skipped a line.
    bool clean = false;
    const QByteArray text = written(first, clean);
    if (!clean) {
        return 0;
    }
    const QSettings::SettingsMap second = readText(text);
    FUZZ_CHECK(first.keys() == second.keys());
    // Written text is a fixed point: it reads to values that write to the same text, with the same types (the first
    // writing may turn a boolean into its text and an unsigned number into a signed one, as the registry keeps them).
    bool again = false;
    const QByteArray textAgain = written(second, again);
    FUZZ_CHECK(again);
    FUZZ_CHECK(text == textAgain);
    const QSettings::SettingsMap third = readText(textAgain);
    for (auto it = second.cbegin(); it != second.cend(); ++it) {
        FUZZ_CHECK(it.value().typeId() == third.value(it.key()).typeId());
    }
    return 0;
}
