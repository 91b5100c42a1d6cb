// The core and helper searches of an installed build (compiled here without
// test settings): the installation folder only; the helper, which runs as
// root, only when root alone may change it and the core beside it.
#include "runtime/engine/core_support.h"

#include "account/client/core_program.h"

#include "common/errors.h"
#include "helper/helper_options.h"
#include "runtime/helper/helper_client.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;

namespace {

void writeCore(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit 0\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther));
}

}  // namespace

TEST(InstalledCoreSearch, OnlyTheInstallationFolderIsSearched) {
    // A core named by the environment and one in the working folder's ".bin"
    // are both ignored.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString planted = dir.filePath(QStringLiteral("planted"));
    writeCore(planted);
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("work/.bin")));
    writeCore(dir.filePath(QStringLiteral("work/.bin/sing-box")));
    const QString oldCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.filePath(QStringLiteral("work"))));
    qputenv("QUORVEL_CORE", planted.toUtf8());

    const QString exe = QCoreApplication::applicationDirPath();
    EXPECT_EQ(bundledCoreCandidates(),
              (QStringList{exe + QStringLiteral("/sing-box"), QFileInfo(exe).path() + QStringLiteral("/Resources/sing-box")}));
    if (!QFileInfo::exists(exe + QStringLiteral("/sing-box")) &&
        !QFileInfo::exists(QFileInfo(exe).path() + QStringLiteral("/Resources/sing-box"))) {
        EXPECT_THROW(findBundledCorePath(), Error);
        // The account channel's core likewise.
        EXPECT_THROW(findCoreProgram(), Error);
    }

    qunsetenv("QUORVEL_CORE");
    QDir::setCurrent(oldCurrent);
}

// The helper pkexec runs as root: an installed build takes it only from its
// installation (or the copy a folder installation placed under
// /usr/local/lib), never from the environment, and never a helper or core
// that anyone but root could have changed.
TEST(InstalledHelperSearch, OnlyRootsHelperBesideRootsCore) {
    if (geteuid() != 0) QUORVEL_SKIP_UNLESS_REQUIRED("needs root to give files to root and to others");
    qputenv("QUORVEL_HELPER", "/tmp/planted-helper");
    const QString exe = QCoreApplication::applicationDirPath();
    EXPECT_EQ(helperCandidates(), (QStringList{exe + QStringLiteral("/quorvel-helper"),
                                              helperSystemFolder() + QStringLiteral("/quorvel-helper")}));
    qunsetenv("QUORVEL_HELPER");

    const QString helper = exe + QStringLiteral("/quorvel-helper");
    const QString core = exe + QStringLiteral("/sing-box");
    ASSERT_FALSE(QFileInfo::exists(helper));
    ASSERT_FALSE(QFileInfo::exists(core));
    writeCore(helper);
    writeCore(core);
    struct Row {
        const char* what;
        const char* file;  // "helper" or "core"
        uid_t owner;
        mode_t mode;
        const char* reason;  // empty: found
    };
    const Row rows[] = {
        {"both root's", "helper", 0, 0755, ""},
        {"a helper of another user", "helper", 65534, 0755, "does not belong to root"},
        {"a helper the group may change", "helper", 0, 0775, "may be changed by others"},
        {"a core of another user", "core", 65534, 0755, "does not belong to root"},
        {"a core others may change", "core", 0, 0757, "may be changed by others"},
    };
    for (const Row& r : rows) {
        const QByteArray path = QFile::encodeName(QLatin1String(r.file) == QLatin1String("helper") ? helper : core);
        ASSERT_EQ(::chown(path.constData(), r.owner, r.owner), 0);
        ASSERT_EQ(::chmod(path.constData(), r.mode), 0);
        const HelperLocation found = findHelper();
        if (*r.reason == '\0') {
            EXPECT_EQ(found.path, helper) << r.what << ": " << found.reason.toStdString();
        } else {
            EXPECT_TRUE(found.path.isEmpty()) << r.what;
            EXPECT_TRUE(found.reason.contains(QLatin1String(r.reason))) << r.what << ": " << found.reason.toStdString();
        }
        ASSERT_EQ(::chown(path.constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.constData(), 0755), 0);
    }
    QFile::remove(helper);
    QFile::remove(core);
}

// The installed helper takes none of the tests' switches: no other core, no
// local inbound, no other TUN device, and nothing of the environment for its
// core.
TEST(InstalledHelperOptions, TheTestSwitchesAreRefused) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--core", "/home/u/sing-box"}, std::vector<std::string>{"--allow-local-inbound"},
          std::vector<std::string>{"--tun-device", "/home/u/tun"}}) {
        EXPECT_FALSE(quorvel::helper::parseHelperOptions(arguments, "1000", "/opt/quorvel/quorvel-helper", 0, {}).error.empty())
            << arguments.front();
    }
    const auto parsed = quorvel::helper::parseHelperOptions({}, "1000", "/opt/quorvel/quorvel-helper", 0,
                                                            {"QUORVEL_CORE_FAULTS_FILE=/home/u/f", "SSL_CERT_FILE=/home/u/ca.pem"});
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    EXPECT_EQ(parsed.options.coreEnvironment, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}
