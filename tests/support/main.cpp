// GoogleTest entry with a Qt application, so tests can run event loops,
// coroutines, sockets and offscreen windows.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <iostream>

int main(int argc, char** argv) {
    // Private runtime folder and HOME-like state so tests never touch the
    // developer's own settings.
    static QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The engine starts the root helper of this build (builds with test
    // settings look for it here before the installation).
    if (qEnvironmentVariableIsEmpty("QUORVEL_HELPER"))
        qputenv("QUORVEL_HELPER", QByteArray(QUORVEL_TEST_BINARY_DIR) + "/src/helper/quorvel-helper");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    // The lab's rows pick their tests with --gtest_filter: after a suite is
    // renamed, the old filter matches nothing, and a run of no test would
    // pass in silence.
    if (code == 0 && !GTEST_FLAG_GET(list_tests) && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::cerr << "no test matched the filter \"" << GTEST_FLAG_GET(filter) << "\": nothing was checked\n";
        return 1;
    }
    return code;
}
