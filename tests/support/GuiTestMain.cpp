#include "Crypto.h"

#include <QApplication>
#include <gtest/gtest.h>

// The main of the tests that build widgets: like TestMain, with a QApplication (offscreen under ctest).
int main(int argc, char** argv) {
    tavro_crypto::keepLibraryUntilExit();
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
