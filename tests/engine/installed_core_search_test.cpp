// The core search of an installed build (compiled here without test
// settings): the installation folder only, and on Linux only a core that
// belongs to root and that no one else may change.
#include "runtime/engine/core_support.h"

#include "account/client/core_program.h"

#include "common/errors.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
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

TEST(InstalledCoreSearch, RootOwnedAndUnchangeableByOthers) {
    if (geteuid() != 0) QUORVEL_SKIP_UNLESS_REQUIRED("needs root to give files to root and to others");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("install"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString core = folder + QStringLiteral("/sing-box");
    writeCore(core);
    const auto folderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(folder, folderMode));
    EXPECT_TRUE(coreTrustedForRoot(core));

    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(core, link));
    EXPECT_TRUE(coreTrustedForRoot(link));  // what the link names decides

    ASSERT_TRUE(QFile::setPermissions(core, QFile::permissions(core) | QFileDevice::WriteGroup));
    EXPECT_FALSE(coreTrustedForRoot(core)) << "writable by the group";
    ASSERT_TRUE(QFile::setPermissions(core, QFile::permissions(core) & ~QFileDevice::WriteGroup));

    ASSERT_TRUE(QFile::setPermissions(folder, folderMode | QFileDevice::WriteOther));
    EXPECT_FALSE(coreTrustedForRoot(core)) << "in a folder others may write into";
    EXPECT_FALSE(coreTrustedForRoot(link)) << "linked from elsewhere into such a folder";
    ASSERT_TRUE(QFile::setPermissions(folder, folderMode));

    ASSERT_EQ(chown(QFile::encodeName(core).constData(), 65534, 65534), 0);
    EXPECT_FALSE(coreTrustedForRoot(core)) << "belonging to another user";
    ASSERT_EQ(chown(QFile::encodeName(core).constData(), 0, 0), 0);
    ASSERT_EQ(chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    EXPECT_FALSE(coreTrustedForRoot(core)) << "in a folder of another user";
    EXPECT_FALSE(coreTrustedForRoot(dir.filePath(QStringLiteral("missing"))));
}
