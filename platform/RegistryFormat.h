#pragma once

#include <QIODevice>
#include <QSettings>

// The text form of one hive file, close to a registry export:
//   [SOFTWARE\Tavro\Agent]
//   "UtmAddress"="gw.example.test"
//   "needClientRestart"=dword:00000001
//   "Size"=qword:0000000000000400
//   "Blob"=hex:00,01,ff
//   "Names"=multi_sz:"a","b"
//   "Other"=variant:<base64 of the QDataStream form>
// Key and value names percent-encode "%", quotes, brackets and control characters. A "variant" is read back when
// it holds plain values (numbers, texts, bytes, dates and times, sizes, points, URLs) or lists and maps of them
// nested at most 32 deep, in at most 4 MiB of base64: a user writes the hive that root reads.
//
// A line that cannot be read (a hand edit, a value type of a later version) is skipped with a warning, so it
// costs that value alone; a key line that cannot be read costs the values under it. A hive whose last reading
// skipped a line is never written by this process: the write fails with an error line naming the file and the
// file stays as it is, so nobody's values are dropped with the unreadable line.
namespace platform::registryformat {

// A hive larger than this, or with more values, is not read (its values read as absent, with a warning) and never
// written by this process: a user writes the hive that root reads, and the product writes a few KiB in a few dozen
// values. Together they bound the memory a reading takes. A write whose result would pass either fails with an
// error line and leaves the file as it is, so that no process makes a hive unreadable for the others.
inline constexpr qint64 maxHiveBytes = 16 * 1024 * 1024;
inline constexpr qsizetype maxHiveValues = 65536;
// Every value is kept under its whole key path, so a hive whose values' key paths hold more characters in all than
// this many per byte of the file, and more than a few MiB, is not read either (nor written): what a reading holds
// and spends stays linear in the file. The floor lets a small hive keep a deep key over a few hundred values.
inline constexpr qsizetype maxKeyTextPerByte = 8;
inline constexpr qsizetype maxKeyTextFloor = 4 * 1024 * 1024;
inline constexpr qsizetype maxKeyText(qsizetype hiveBytes) {
    return maxKeyTextPerByte * hiveBytes > maxKeyTextFloor ? maxKeyTextPerByte * hiveBytes : maxKeyTextFloor;
}

// The name the warnings give for a file read under another name (a descriptor's); an empty name forgets it.
void showFileAs(const QString& file, const QString& shown);

bool read(QIODevice& device, QSettings::SettingsMap& map);
bool write(QIODevice& device, const QSettings::SettingsMap& map);

} // namespace platform::registryformat
