#pragma once

// Building blocks of the update tests: a signing key of the test's own,
// release manifests, real archives, and an installation folder with a small
// desktop program that writes (or does not write) its receipt.

#include "common/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <ostream>

// Readable values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) { *out << '[' << list.join(", ").toStdString() << ']'; }
inline void PrintTo(const QMap<QString, QString>& map, std::ostream* out) {
    for (auto it = map.begin(); it != map.end(); ++it) *out << "\n  " << it.key().toStdString() << " = " << it.value().toStdString();
}

namespace quorvel::test {

// An Ed25519 key pair made for one test; its public key is added to the
// process's key table under `keyId`.
class TestSigner {
public:
    // Without a key id, a unique one ("test-" and random digits).
    explicit TestSigner(QString keyId = {});
    const QString& keyId() const { return keyId_; }
    QString publicKeyBase64() const;
    QByteArray sign(const QByteArray& message) const;
    // {"key_id", "payload", "signature"} over the exact bytes given.
    Json envelopeForBytes(const QByteArray& payload) const;
    Json envelope(const Json& release) const { return envelopeForBytes(compactJsonBytes(release)); }

private:
    QString keyId_;
    QByteArray publicKey_;
    QByteArray secretKey_;
};

// Now in whole seconds since the Unix epoch.
qint64 nowSeconds();

// A package entry as the manifest lists it, for the given system and format.
Json assetEntry(const QString& os, const QString& format, const QString& version, const QByteArray& package);
Json assetEntry(const QString& os, const QString& format, const QString& version, const QString& sha256, qint64 size);
// A schema 1 release object.
Json releaseObject(const QString& version, qint64 build, const Json& artifacts, qint64 expiresAt = 0);

// One archive entry to build.
struct ArchiveItem {
    enum Kind { File, Folder, Link, HardLink, Fifo };
    ArchiveItem(QString name_, Kind kind_ = File, QByteArray content_ = {}, int mode_ = 0644, QString target_ = {})
        : name(std::move(name_)), kind(kind_), content(std::move(content_)), mode(mode_), target(std::move(target_)) {}
    QString name;
    Kind kind = File;
    QByteArray content;
    int mode = 0644;
    QString target;  // link target
};
// Writes a "ZIP" or "TAR.GZ" archive with libarchive.
void writeArchive(const QString& path, const QString& format, const QList<ArchiveItem>& items);

// The text of a build description.
QByteArray buildDescription(const QString& version, qint64 build);

// How a test build of the desktop program behaves when started.
enum class ProgramBehaviour {
    Healthy,       // writes its receipt
    NoReceipt,     // ends at once without a receipt
    Hangs,         // keeps running without a receipt
};
// A shell script standing in for the desktop program of a version: it adds
// its version to the file named by QUORVEL_TEST_LAUNCH_LOG and, when
// healthy, writes the receipt named by QUORVEL_UPDATE_RECEIPT.
QByteArray programScript(const QString& version, qint64 build, ProgramBehaviour behaviour);

// Every entry below a folder: relative path to kind, permissions and content
// (or link target). Two equal snapshots mean an untouched tree.
QMap<QString, QString> snapshot(const QString& folder);

// An installed version 0.6.26 (build 34) in "<root>/Quorvel", an updates
// folder with one session folder, a package of version 0.7.0 (build 40), and
// the plan that asks to install it.
class UpdateScenario {
public:
    explicit UpdateScenario(const QString& format = QStringLiteral("TAR.GZ"));

    QString root() const { return dir_.path(); }
    QString target() const { return dir_.path() + QStringLiteral("/Quorvel"); }
    QString updates() const { return dir_.path() + QStringLiteral("/updates"); }
    QString session() const { return session_; }
    QString planPath() const { return session_ + QStringLiteral("/plan.json"); }
    QString packagePath() const { return session_ + QLatin1Char('/') + packageName(); }
    QString packageName() const;
    QString launchLog() const { return dir_.path() + QStringLiteral("/launches.log"); }
    QStringList launches() const;  // versions started so far, in order
    const TestSigner& signer() const { return signer_; }
    const QString& format() const { return format_; }
    // The system word of the package entry for this format.
    QString os() const;

    // The new version's package (built by writePackage).
    QString newVersion = QStringLiteral("0.7.0");
    qint64 newBuild = 40;
    ProgramBehaviour newBehaviour = ProgramBehaviour::Healthy;
    qint64 parentPid = 0;  // 0: a process that has already ended
    qint64 expiresAt = 0;  // 0: one day ahead

    // Builds the package into the session folder and writes the plan with a
    // manifest signed by the test key. Returns the package bytes.
    QByteArray writePackage();
    QByteArray writePackage(const QList<ArchiveItem>& items);
    // The new version's files: build description, program, data and a link.
    QList<ArchiveItem> packageItems() const;
    void writePlan(const Json& envelope);
    Json manifest(const QByteArray& package) const;
    Json planObject(const Json& envelope) const;

    // The session's "result.json", or null.
    Json result() const;
    // A test settings file for the updater program (keys, system word, short
    // time limits).
    QString writeProgramSettings() const;

private:
    QTemporaryDir dir_;
    QString format_;
    QString session_;
    TestSigner signer_;
};

// The process id of a process that has already ended.
qint64 endedProcessId();

}  // namespace quorvel::test
