#pragma once

// Process-wide set-up of the virtual adapter facility: checked once before the first tunnel and released after
// the last one.
class WinTunHelpers {
public:
    // Throws tavro::Exception "WinTun is already loaded" or "Unable to load wintun.dll. {}".
    static void init();
    // Removes adapters left behind by an earlier run; throws "WinTun is not loaded" when init was not called.
    static void done();
    static bool isLoaded();

    WinTunHelpers() = delete;
};
