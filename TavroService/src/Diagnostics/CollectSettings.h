#pragma once

#include <string>

// Switches of the collection tasks that tests turn: the product always reads natively first and runs the
// system's own console tools.
class CollectSettings {
public:
    static bool nativeReads();
    static void setNativeReads(bool on);

    // The absolute path of the "ip" tool.
    static std::string ipProgram();
    static void setIpProgram(const std::string& path);
};
