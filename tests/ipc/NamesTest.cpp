#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageType.h"
#include "Ipc/States.h"
#include "StateDirFixture.h"
#include "platform/LastError.h"
#include "platform/LocalSocketPath.h"
#include "platform/RuntimeDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SocketNames : public tavro::test::StateDirFixture {};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

TEST_F(SocketNames, ServiceSocketIsMachineWideOthersArePerSession) {
    EXPECT_EQ(LocalSocketName::socketPath("Tavro"), stateDir() / "pipes" / "Tavro");
    EXPECT_EQ(LocalSocketName::socketPath("TavroPipeServer"), platform::sessionRuntimeDirectory() / "TavroPipeServer");
    EXPECT_EQ(LocalSocketName::socketPath("/run/x/sock"), "/run/x/sock");
    for (const char* bad : {"", ".", "..", "a/b", "../Tavro"}) {
        platform::setLastError(0);
        EXPECT_TRUE(LocalSocketName::socketPath(bad).empty()) << bad;
        EXPECT_EQ(platform::getLastError(), platform::win32::InvalidParameter) << bad;
    }
}

TEST_F(SocketNames, ListeningFolderMustBeTheListenersAlone) {
    const auto socket = stateDir() / "pipes" / "Tavro";
    ASSERT_TRUE(platform::prepareListeningFolder(socket));
    EXPECT_EQ(modeOf(socket.parent_path()), 0755u);

    ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0775), 0);
    EXPECT_FALSE(platform::prepareListeningFolder(socket));
    EXPECT_EQ(platform::getLastError(), platform::win32::AccessDenied);

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(socket.parent_path().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::prepareListeningFolder(socket));
        EXPECT_EQ(platform::getLastError(), platform::win32::AccessDenied);
    }
}

TEST(ProtocolNames, EveryValueHasItsNameAndOthersAreUnknown) {
    EXPECT_EQ(messageTypeName(0), "Undefined");
    EXPECT_EQ(messageTypeName(MessageType::DeviceVpneState), "DeviceVpneState");
    EXPECT_EQ(messageTypeName(26), "AuthState");
    EXPECT_EQ(messageTypeName(42), "Set3faCertResponse");
    EXPECT_EQ(messageTypeName(43), "Unknown");
    EXPECT_EQ(messageTypeName(-1), "Unknown");
    for (int value = 0; value <= 42; ++value) {
        EXPECT_NE(messageTypeName(value), "Unknown") << value;
    }

    EXPECT_EQ(eState::toString(eState::Auth::Waiting2FAAndZTNA), "Waiting2FAAndZTNA");
    EXPECT_EQ(eState::toString(eState::Auth::Disconnected), "Disconnected");
    EXPECT_EQ(eState::toString(static_cast<eState::Auth>(10)), "Unknown");
    EXPECT_EQ(eState::toString(eState::DeviceVpn::Processing), "Processing");
    EXPECT_EQ(eState::toString(static_cast<eState::DeviceVpn>(-1)), "Unknown");
}
