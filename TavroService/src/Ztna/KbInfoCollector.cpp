/*
 * Fills the update list from the platform's installed-hotfix entries, keeping only the words that
 * look like update ids; the command text is used only in the failure message.
 */
#include "Ztna/KbInfoCollector.h"

#include "Exception.h"
#include "Logger.h"
#include "platform/InstalledUpdates.h"

#include <sstream>

namespace Ztna {

namespace {

const auto logger = tavro_logger::createLogger("kbInfoHelper");

constexpr const char* hotfixCommand = "Get-HotFix | Format-Table HotFixID";

// Only "KB" or "kb" prefixes count, not mixed case; the size check admits the bare prefix, so "KB"
// alone is kept.
bool isUpdateId(const std::string& word) {
    return word.size() >= 2 && (word.starts_with("KB") || word.starts_with("kb"));
}

} // namespace

void KbInfoCollector::collectKbInfo(KBInfo& info) {
    // Cleared first, so after a failure the list is empty rather than holding an earlier read.
    info.kbList.clear();
    std::string error;
    const auto installed = platform::updates::installedHotfixes(error);
    if (!installed) {
        throw tavro::Exception("Failed to execute {}: {}", hotfixCommand, error);
    }
    // The same word rule as for the listing's text: headings and stray words fall away.
    for (const auto& entry : *installed) {
        // Each entry is split on whitespace, so one entry can yield several ids or none.
        std::istringstream words(entry);
        std::string word;
        while (words >> word) {
            if (isUpdateId(word)) {
                info.kbList.push_back(word);
            }
        }
    }
}

} // namespace Ztna
