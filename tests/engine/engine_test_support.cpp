/*
 * Gives engine tests a view of live processes through /proc, along with executable scripts, fault
 * files, fixed profiles and network answers that need no real lookups. Searching by command line
 * and listing children both pass each candidate through the same state check, so a process that
 * has exited but is not yet reaped does not count. The waiting helper repeats the search until it
 * comes back empty or the limit passes. File writers return silently when the file cannot be
 * opened, so a test notices only through later effects.
 */
#include "engine/engine_test_support.h"

#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

namespace quorvel::test {

QList<qint64> processesMentioning(const QString& text) {
    QList<qint64> found;
    const QByteArray needle = text.toUtf8();
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == self) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        QByteArray line = cmdline.readAll();
        // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets a text
        // that spans two arguments match, as "run\0-c" becomes "run -c".
        line.replace('\0', ' ');
        if (line.contains(needle) && processRunning(pid)) found << pid;
    }
    return found;
}

bool waitForNoProcessMentioning(const QString& text, std::chrono::milliseconds limit) {
    return waitUntil([&] { return processesMentioning(text).isEmpty(); }, limit);
}

bool processRunning(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    // The process name sits in parentheses and may itself contain spaces or ')', so only the last
    // ')' is a reliable anchor. In "12 (a) b) S 1" the state S is two bytes after it.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size()) return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X' && state != 'x';
}

QList<qint64> childProcesses(qint64 pid) {
    QList<qint64> children;
    if (pid <= 0) return children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // The kernel lists children per thread, so every task folder is read to cover those started
    // from threads other than the main one. Grandchildren are not included.
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!list.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& word : list.readAll().split(' ')) {
            bool number = false;
            const qint64 child = word.trimmed().toLongLong(&number);
            // The list ends with a space, which leaves an empty last word; it fails the number
            // conversion and is dropped here.
            if (number && processRunning(child)) children << child;
        }
    }
    return children;
}

void writeScript(const QString& path, const QByteArray& body) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

void writeFaults(const QString& path, const QList<QPair<QByteArray, QByteArray>>& faults) {
    QByteArray text;
    for (const auto& [name, value] : faults) text += name + '=' + value + '\n';
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(text);
    file.close();
    // QFile::rename refuses to replace an existing file, so the old one goes first. A reader may
    // briefly find no file, but not a half-written one.
    QFile::remove(path);
    QFile::rename(path + QStringLiteral(".new"), path);
}

ServerProfile vlessProfile() {
    return ServerProfile(Json::parse(R"({"type":"vless","tag":"Amsterdam VLESS","server":"203.0.113.10","server_port":443,
        "uuid":"bf000d23-0752-40b4-affe-68f7707a9661",
        "tls":{"enabled":true,"server_name":"www.example.com","insecure":false}})"));
}

ServerProfile hysteria2Profile() {
    return ServerProfile(Json::parse(R"({"type":"hysteria2","tag":"Helsinki HY2","server":"203.0.113.11","server_port":8443,
        "password":"pw-2","tls":{"enabled":true,"server_name":"hy.example.com","insecure":false}})"));
}

// The old state is captured in the initialisers, before the body overwrites it. Only the name's
// pointer is kept, so the string must outlive this object.
EnvironmentVariable::EnvironmentVariable(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, value);
}

EnvironmentVariable::~EnvironmentVariable() {
    // A variable that was set but empty is put back as empty, while one that was unset is removed
    // again.
    if (had_) qputenv(name_, old_);
    else qunsetenv(name_);
}

RoutingProbes quietNetwork(const QString& dnsServer) {
    RoutingProbes probes;
    // The address is captured by copy because the probe runs after this call's reference may have
    // ended.
    probes.dnsServers = [dnsServer]() -> QCoro::Task<QStringList> { co_return QStringList{dnsServer}; };
    probes.dnsResponds = [](QString) -> QCoro::Task<bool> { co_return true; };
    probes.nativeIpv6 = []() -> QCoro::Task<bool> { co_return true; };
    return probes;
}

}  // namespace quorvel::test
