#pragma once

// Process-wide set-up of the virtual adapter facility: checked once before the first tunnel and released after
// the last one.
class WinTunHelpers {
public:
    // Throws tavro::Exception "WinTun is already loaded" or "Unable to load wintun.dll. {}".
    static void init();
    // Removes the adapters this process created that outlived their tunnels (another process holds them open);
    // throws "WinTun is not loaded" when init was not called.
    static void done();
    // Removes the adapters of the tunnels' name that this process did not create: those a run that ended without
    // tear-down left behind. Only for the one service run, once it is sure no other one lives (it listens on the
    // service's socket). The number removed.
    static int removeLeftoverAdapters();
    static bool isLoaded();

    WinTunHelpers() = delete;
};
