/*
 * Process-wide setup and teardown of the virtual adapter facility, around one atomic loaded flag.
 * init checks that the adapter facility can be opened and then sets the flag. done clears the flag
 * after deleting the adapters of the tunnels' name that this process created.
 * removeLeftoverAdapters deletes the same-named adapters that are not on this process's created
 * list. init must come before done.
 */
#include "Wireguard/Windows/WinTunHelpers.h"

#include "Exception.h"
#include "Logger.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/Rtnetlink.h"
#include "platform/TunDevice.h"

#include <algorithm>
#include <atomic>

TAVRO_UNIT_LOGGER(logger);

namespace {
std::atomic<bool> s_loaded{false};
}

void WinTunHelpers::init() {
    logger->debug("Loading wintun.dll");
    // Calling init twice without done in between throws.
    if (s_loaded.load()) {
        throw tavro::Exception("WinTun is already loaded");
    }
    if (!platform::canOpenTunDevice()) {
        throw tavro::Exception("Unable to load wintun.dll. {}", WindowsErrorCode());
    }
    logger->debug("DLL loaded. resolving functions");
    logger->debug("Setting logger");
    // The flag is set only after the check passes, so a failed init can be retried.
    s_loaded.store(true);
    logger->debug("Wintun loading complete");
}

void WinTunHelpers::done() {
    logger->debug("Unloading wintun.dll");
    if (!s_loaded.load()) {
        throw tavro::Exception("WinTun is not loaded");
    }
    // Only adapters this run created that another process still holds open: an adapter of the same name may be
    // the running service's, when this run is a second one that found the service answering.
    for (const int index : platform::createdInterfaces(Tunnel::adapterName)) {
        // A failed delete is only logged and the loop goes on, so the flag is still cleared.
        if (platform::deleteLink(index) != 0) {
            const tavro::Exception error("Unable to unload \"wintun.dll\". {}", WindowsErrorCode());
            logger->critical("Ignoring Error: {}", error.what());
        }
    }
    s_loaded.store(false);
}

int WinTunHelpers::removeLeftoverAdapters() {
    const auto own = platform::createdInterfaces(Tunnel::adapterName);
    int removed = 0;
    for (const int index : platform::linkIndexesByName(Tunnel::adapterName)) {
        // Adapters this process created are skipped here, since done removes those.
        if (std::find(own.begin(), own.end(), index) != own.end()) {
            continue;
        }
        // An adapter that cannot be deleted stays in place and is not counted.
        if (platform::deleteLink(index) != 0) {
            logger->warn("The adapter an earlier run left behind cannot be removed. {}", WindowsErrorCode());
            continue;
        }
        ++removed;
        logger->info("Removed the adapter an earlier run left behind");
    }
    return removed;
}

bool WinTunHelpers::isLoaded() {
    return s_loaded.load();
}
