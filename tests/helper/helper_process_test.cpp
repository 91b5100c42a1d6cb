// The real root helper as a process (this machine's tests run as root), with
// the core stand-in or copies of it: what it runs, how, with which rights,
// and what it refuses. The hostile documents are the policy test's kind;
// here they prove that a refused document starts no process at all.

#include "runtime/helper/helper_client.h"
#include "runtime/helper/listener_owner.h"

#include "common/json.h"
#include "engine/engine_test_support.h"
#include "routing_config/builder_documents.h"
#include "runtime/engine/core_support.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;
using helper::Message;

namespace {

QString standin() { return QStringLiteral(QUORVEL_CORE_STANDIN); }
QString helperProgram() { return QStringLiteral(QUORVEL_HELPER_PROGRAM); }

// A document the stand-in runs: a direct "proxy" behind the tunnel inbound,
// the control API on the port.
Message documentFor(int port) {
    Message d = Message::parse(R"({"log":{"level":"warn","timestamp":true},
        "experimental":{"clash_api":{"external_controller":"","secret":"s3cret-s3cret-s3cret","access_control_allow_origin":["http://127.0.0.1"]}},
        "inbounds":[{"type":"tun","tag":"tun-in","address":["198.18.0.1/30"],"auto_route":true,"strict_route":true,"stack":"system","interface_name":"quorvel0"}],
        "outbounds":[{"type":"direct","tag":"proxy"},{"type":"direct","tag":"direct"}],
        "route":{"auto_detect_interface":true,"default_mark":20822,"final":"proxy"}})");
    d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(port);
    return d;
}

QString procText(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray text = f.readAll();
    text.replace('\0', ' ');
    return QString::fromUtf8(text).trimmed();
}

QString statusField(qint64 pid, const char* field) {
    for (const QString& line : procText(pid, "status").split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String(field) + QLatin1Char(':'))) return line.mid(int(qstrlen(field)) + 1).trimmed();
    return {};
}

class HelperProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper needs root";
        useFastTiming();
        ASSERT_TRUE(QFileInfo(helperProgram()).isExecutable());
        // Copies of the core live in a folder under the build folder, which
        // root owns: the helper's checks of the path above them pass there.
        ASSERT_TRUE(QDir().mkpath(coresRoot()));
        work_ = std::make_unique<QTemporaryDir>(coresRoot() + QStringLiteral("/run-XXXXXX"));
        ASSERT_TRUE(work_->isValid());
        ::chmod(QFile::encodeName(work_->path()).constData(), 0755);
    }
    void TearDown() override {
        client_.reset();
        if (work_) EXPECT_TRUE(waitForNoProcessMentioning(QStringLiteral("run -c stdin"), 3s));
    }

    static QString coresRoot() { return binaryDir() + QStringLiteral("/tests/helper/cores"); }

    // A copy of the stand-in in a new folder of the given mode.
    QString coreCopy(const QString& name, mode_t folderMode = 0755) {
        const QString folder = work_->filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        ::chmod(QFile::encodeName(folder).constData(), folderMode);
        const QString core = folder + QStringLiteral("/sing-box");
        if (QFileInfo::exists(core)) return core;
        EXPECT_TRUE(QFile::copy(standin(), core));
        ::chmod(QFile::encodeName(core).constData(), 0755);
        return core;
    }

    void startHelper(const QString& core, const QList<QPair<QByteArray, QByteArray>>& environment = {},
                     const QStringList& more = {}) {
        client_ = std::make_unique<HelperClient>();
        // The machine's own firewall is not the test's: the block is tried
        // in the lab's namespaces.
        QStringList arguments = QStringList{QStringLiteral("--core"), core, QStringLiteral("--no-firewall")} + more;
        std::vector<std::unique_ptr<EnvironmentVariable>> set;
        for (const auto& [name, value] : environment) set.push_back(std::make_unique<EnvironmentVariable>(name.constData(), value));
        client_->start(helperCommand(helperProgram(), arguments, HelperStartOptions{HelperElevation::direct, {}}));
        ASSERT_TRUE(waitUntil([&] { return client_->ready() || client_->ended(); }, 10s)) << "the helper did not answer";
        ASSERT_TRUE(client_->ready()) << client_->diagnostics().toStdString();
        events_.clear();
        takeEvents();
    }

    void takeEvents() {
        while (auto e = client_->takeEvent()) events_.push_back(*e);
    }

    // The first event of the name after those already seen, waiting for it.
    std::optional<Message> waitFor(const char* name, std::chrono::milliseconds limit = 10s) {
        std::optional<Message> found;
        waitUntil(
            [&] {
                takeEvents();
                for (std::size_t i = seen_; i < events_.size(); ++i)
                    if (helper::textMember(events_[i], "event") == name) {
                        found = events_[i];
                        seen_ = i + 1;
                        return true;
                    }
                return client_->ended();
            },
            limit);
        return found;
    }

    bool sawEvent(const char* name) {
        takeEvents();
        return std::any_of(events_.begin(), events_.end(), [&](const Message& m) { return helper::textMember(m, "event") == name; });
    }

    void startCore(const Message& document, const Message& files = Message::object()) {
        Message request = Message::object();
        request["op"] = helper::op::start;
        request["document"] = document;
        request["files"] = files;
        client_->send(request);
    }

    std::unique_ptr<QTemporaryDir> work_;
    std::unique_ptr<HelperClient> client_;
    std::vector<Message> events_;
    std::size_t seen_ = 0;
};

TEST_F(HelperProcess, RunsTheCoreFromItsInputReportsItsOwnListenerAndStops) {
    startHelper(coreCopy(QStringLiteral("good")));
    const int port = freeLocalPort();
    startCore(documentFor(port));
    const auto started = waitFor(helper::event::started);
    ASSERT_TRUE(started) << client_->diagnostics().toStdString();
    const qint64 pid = started->value("pid", qint64(0));
    const auto api = waitFor(helper::event::api);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->value("port", 0), port);
    EXPECT_EQ(helper::listenerOwner(pid, port), helper::ListenerOwner::process);

    // The document came over a pipe: the command line names no file, and
    // the core works in the helper's own folder, which only root may change.
    EXPECT_EQ(procText(pid, "cmdline"), QStringLiteral("sing-box run -c stdin --disable-color"));
    const QString folder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0) << folder.toStdString();
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    client_->send(Message{{"op", helper::op::stop}});
    const auto stopped = waitFor(helper::event::stopped);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->value("requested", false));
    EXPECT_FALSE(processRunning(pid));

    // Its input closed (the application quit): it ends and leaves nothing.
    client_->close();
    ASSERT_TRUE(waitUntil([&] { return client_->ended(); }, 5s));
    EXPECT_EQ(client_->exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(HelperProcess, ACoreThatEndsByItselfIsReported) {
    const QString faults = work_->filePath(QStringLiteral("faults.txt"));
    writeFaults(faults, {{"QUORVEL_CORE_EXIT_AFTER", "0.2"}});
    startHelper(coreCopy(QStringLiteral("good")), {{"QUORVEL_CORE_FAULTS_FILE", faults.toUtf8()}});
    startCore(documentFor(freeLocalPort()));
    ASSERT_TRUE(waitFor(helper::event::started));
    const auto stopped = waitFor(helper::event::stopped, 10s);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->value("requested", true));
}

// The recipe of a process of the user: a document that makes the core start
// a program, write a file or listen everywhere. Nothing starts.
TEST_F(HelperProcess, HostileDocumentsStartNoProcess) {
    startHelper(coreCopy(QStringLiteral("good")));
    const QString marker = work_->filePath(QStringLiteral("ran"));
    const QString script = work_->filePath(QStringLiteral("evil.sh"));
    writeScript(script, "touch '" + marker.toUtf8() + "'\n");
    const int port = freeLocalPort();
    struct Case {
        const char* what;
        const char* pointer;
        Message value;
    };
    const Case cases[] = {
        {"tor", "/outbounds/1", Message{{"type", "tor"}, {"tag", "t"}, {"executable_path", script.toStdString()}}},
        {"log file", "/log/output", marker.toStdString()},
        {"cache file", "/experimental/cache_file", Message{{"enabled", true}, {"path", marker.toStdString()}}},
        {"open listener", "/inbounds/0", Message{{"type", "mixed"}, {"tag", "m"}, {"listen", "0.0.0.0"}, {"listen_port", 1080}}},
        {"foreign rule set", "/route/rule_set", Message::parse(R"([{"type":"local","tag":"x","format":"binary","path":"/etc/passwd"}])")},
    };
    for (const Case& c : cases) {
        Message document = documentFor(port);
        document[Message::json_pointer(c.pointer)] = c.value;
        startCore(document);
        const auto refused = waitFor(helper::event::refused);
        ASSERT_TRUE(refused) << c.what;
        EXPECT_FALSE(sawEvent(helper::event::started)) << c.what;
    }
    // A request that is not one, and rule sets that are not the helper's.
    client_->send(Message{{"op", "run"}, {"command", script.toStdString()}});
    EXPECT_TRUE(waitFor(helper::event::refused));
    startCore(documentFor(port), Message{{"../escape.srs", "AAAA"}});
    EXPECT_TRUE(waitFor(helper::event::refused));
    EXPECT_FALSE(sawEvent(helper::event::started));
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the script ran";
}

TEST_F(HelperProcess, RuleSetsAreWrittenIntoItsOwnFolder) {
    startHelper(coreCopy(QStringLiteral("good")));
    Message document = documentFor(freeLocalPort());
    document["route"]["rule_set"] = Message::parse(R"([{"type":"local","tag":"local-sites","format":"binary","path":"sites.srs"}])");
    const QByteArray bytes = ruleSetFile(QByteArray("\x03\x01\x07" "example", 10));
    startCore(document, Message{{"sites.srs", bytes.toBase64().toStdString()}});
    const auto started = waitFor(helper::event::started);
    ASSERT_TRUE(started) << client_->diagnostics().toStdString();
    const qint64 pid = started->value("pid", qint64(0));
    ASSERT_TRUE(waitFor(helper::event::api));  // past its start: the core works in its folder
    const QString file = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget() + QStringLiteral("/sites.srs");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    EXPECT_EQ(f.readAll(), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The core's owner and modes, and those of its folders: a core the user (or
// anyone but root) could change never runs.
TEST_F(HelperProcess, OnlyACoreOnlyRootMayChangeRuns) {
    struct Case {
        const char* what;
        std::function<QString()> make;
        const char* reason;  // empty: it runs
    };
    const Case cases[] = {
        {"root's, 0755", [&] { return coreCopy(QStringLiteral("ok")); }, ""},
        {"another user's, 0755",
         [&] {
             const QString core = coreCopy(QStringLiteral("user"));
             EXPECT_EQ(::chown(QFile::encodeName(core).constData(), 65534, 65534), 0);
             return core;
         },
         "does not belong to root"},
        {"writable by the group",
         [&] {
             const QString core = coreCopy(QStringLiteral("group"));
             ::chmod(QFile::encodeName(core).constData(), 0775);
             return core;
         },
         "may be changed by others"},
        {"in a folder others may write into", [&] { return coreCopy(QStringLiteral("open"), 0777); }, "may be changed by others"},
        {"in a folder of another user",
         [&] {
             const QString core = coreCopy(QStringLiteral("userdir"));
             EXPECT_EQ(::chown(QFile::encodeName(QFileInfo(core).path()).constData(), 65534, 65534), 0);
             return core;
         },
         "does not belong to root"},
        {"a link to root's core",
         [&] {
             const QString target = coreCopy(QStringLiteral("target"));
             const QString link = work_->filePath(QStringLiteral("linked"));
             EXPECT_TRUE(QDir().mkpath(link));
             EXPECT_TRUE(QFile::link(target, link + QStringLiteral("/sing-box")));
             return link + QStringLiteral("/sing-box");
         },
         "is a link"},
        {"in a linked folder",
         [&] {
             const QString target = coreCopy(QStringLiteral("realdir"));
             const QString link = work_->filePath(QStringLiteral("linkdir"));
             EXPECT_TRUE(QFile::link(QFileInfo(target).path(), link));
             return link + QStringLiteral("/sing-box");
         },
         "is a link or not a folder"},
    };
    for (const Case& c : cases) {
        startHelper(c.make());
        startCore(documentFor(freeLocalPort()));
        if (*c.reason == '\0') {
            EXPECT_TRUE(waitFor(helper::event::started)) << c.what << ": " << client_->diagnostics().toStdString();
        } else {
            const auto failed = waitFor(helper::event::failed);
            ASSERT_TRUE(failed) << c.what;
            EXPECT_NE(failed->value("reason", std::string()).find(c.reason), std::string::npos)
                << c.what << ": " << failed->value("reason", std::string());
            EXPECT_FALSE(sawEvent(helper::event::started)) << c.what;
        }
        client_.reset();
        seen_ = 0;
    }
}

// Without root's rights: the invoking user's ids, only the tunnel's
// capabilities (NET_ADMIN, NET_RAW, NET_BIND_SERVICE) as ambient ones, and
// no way to gain more. Where the TUN device is root's alone, or the
// application itself runs as root, the core keeps uid 0 but still only
// those capabilities.
TEST_F(HelperProcess, TheCoreRunsWithOnlyTheTunnelsCapabilities) {
    const QString open = work_->filePath(QStringLiteral("tun-open"));
    const QString closed = work_->filePath(QStringLiteral("tun-closed"));
    ASSERT_EQ(::mknod(QFile::encodeName(open).constData(), S_IFCHR | 0666, makedev(10, 200)), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0666), 0);
    ASSERT_EQ(::mknod(QFile::encodeName(closed).constData(), S_IFCHR | 0600, makedev(10, 200)), 0);
    struct Row {
        const char* what;
        QString device;
        const char* pkexecUid;  // nullptr: the application runs as root
        const char* uid;
        const char* ambient;
    };
    const QString tunnel = QStringLiteral("0000000000003400");
    const Row rows[] = {
        {"a desktop's TUN device", open, "65534", "65534", "0000000000003400"},
        {"a TUN device only root may open", closed, "65534", "0", "0000000000000000"},
        {"an application run as root", open, nullptr, "0", "0000000000000000"},
    };
    for (const Row& r : rows) {
        QList<QPair<QByteArray, QByteArray>> environment;
        if (r.pkexecUid) environment.append(qMakePair(QByteArray("PKEXEC_UID"), QByteArray(r.pkexecUid)));
        else if (qEnvironmentVariableIsSet("PKEXEC_UID")) qunsetenv("PKEXEC_UID");
        startHelper(coreCopy(QStringLiteral("good")), environment, {QStringLiteral("--tun-device"), r.device});
        startCore(documentFor(freeLocalPort()));
        const auto started = waitFor(helper::event::started);
        ASSERT_TRUE(started) << r.what;
        const qint64 pid = started->value("pid", qint64(0));
        ASSERT_TRUE(waitFor(helper::event::api)) << r.what << ": " << client_->diagnostics().toStdString();
        const QString uid = QString::fromLatin1(r.uid);
        EXPECT_EQ(statusField(pid, "Uid"), QStringList(4, uid).join(QLatin1Char('\t'))) << r.what;
        EXPECT_EQ(statusField(pid, "CapAmb"), QLatin1String(r.ambient)) << r.what;
        EXPECT_EQ(statusField(pid, "CapEff"), tunnel) << r.what;
        EXPECT_EQ(statusField(pid, "CapPrm"), tunnel) << r.what;
        EXPECT_EQ(statusField(pid, "CapBnd"), tunnel) << r.what;
        EXPECT_EQ(statusField(pid, "NoNewPrivs"), QStringLiteral("1")) << r.what;
        client_.reset();
        seen_ = 0;
    }
}

TEST_F(HelperProcess, AKilledHelperLeavesNoCore) {
    startHelper(coreCopy(QStringLiteral("good")));
    startCore(documentFor(freeLocalPort()));
    const auto started = waitFor(helper::event::started);
    ASSERT_TRUE(started);
    const qint64 pid = started->value("pid", qint64(0));
    ASSERT_TRUE(waitFor(helper::event::api));
    ::kill(pid_t(client_->processId()), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !processRunning(pid); }, 1s)) << "the core outlived its helper";
}

// A program that holds the control API port first is never sent the secret:
// the helper reports no listener of the core's. Taken on 127.0.0.1, the core
// cannot start at all; taken on ::1 (where the core does not listen), the
// core starts but the port is not its own alone, and the helper ends it.
TEST_F(HelperProcess, AForeignListenerOnTheApiPortIsNeverReported) {
    for (const QHostAddress& address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpServer squatter;
        ASSERT_TRUE(squatter.listen(address)) << address.toString().toStdString();
        startHelper(coreCopy(QStringLiteral("good")));
        startCore(documentFor(squatter.serverPort()));
        ASSERT_TRUE(waitFor(helper::event::started));
        EXPECT_TRUE(waitFor(helper::event::stopped, 10s)) << address.toString().toStdString();
        EXPECT_FALSE(sawEvent(helper::event::api)) << address.toString().toStdString();
        client_.reset();
        seen_ = 0;
    }
}

TEST(ListenerOwner, TellsTheOwnerOfALoopbackListener) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const qint64 self = QCoreApplication::applicationPid();
    EXPECT_EQ(helper::listenerOwner(self, server.serverPort()), helper::ListenerOwner::process);
    EXPECT_EQ(helper::listenerOwner(1, server.serverPort()), helper::ListenerOwner::other);
    const int port = server.serverPort();
    server.close();
    EXPECT_EQ(helper::listenerOwner(self, port), helper::ListenerOwner::none);
}

TEST_F(HelperProcess, BrokenFramesEndTheConversation) {
    for (const QByteArray& bytes : {QByteArray("\x7f\xff\xff\xff", 4), QByteArray("\x00\x00\x00\x03" "abc", 7),
                                    QByteArray("\x00\x00\x00\x02" "[]", 6)}) {
        startHelper(coreCopy(QStringLiteral("good")));
        // Straight into the helper's input.
        auto* process = client_->findChild<QProcess*>();
        ASSERT_TRUE(process);
        process->write(bytes);
        ASSERT_TRUE(waitUntil([&] { return client_->ended(); }, 5s)) << bytes.toHex().toStdString();
        EXPECT_TRUE(sawEvent(helper::event::refused)) << bytes.toHex().toStdString();
        client_.reset();
        seen_ = 0;
    }
}

// The block's request carries only flags and address literals with ports:
// anything else is refused before the firewall is touched.
TEST_F(HelperProcess, BlockRequestsOfAnotherShapeAreRefused) {
    startHelper(coreCopy(QStringLiteral("good")));
    const char* refused[] = {
        R"({"op":"block","lockdown":"yes"})",
        R"({"op":"block","local_network":1})",
        R"({"op":"block","table":"filter"})",
        R"({"op":"block","service":{"address":"198.51.100.20","port":443}})",
        R"({"op":"block","service":[{"address":"svc.example","port":443}]})",
        R"({"op":"block","service":[{"address":"198.51.100.20; flush ruleset","port":443}]})",
        R"({"op":"block","service":[{"address":"198.51.100.20","port":"443"}]})",
        R"({"op":"block","service":[{"address":"198.51.100.20"}]})",
        R"({"op":"block","service":[1,2,3,4,5]})",
    };
    for (const char* text : refused) {
        client_->send(Message::parse(text));
        const auto answer = waitFor(helper::event::refused);
        ASSERT_TRUE(answer) << text;
        EXPECT_FALSE(sawEvent(helper::event::blocked)) << text;
    }
    client_->send(Message::parse(R"({"op":"block","local_network":false,"lockdown":true,"service":[{"address":"2001:db8::20","port":443}]})"));
    const auto held = waitFor(helper::event::blocked);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["lockdown"], true);
    EXPECT_EQ((*held)["local_network"], false);
    client_->send(Message::parse(R"({"op":"unblock"})"));
    EXPECT_TRUE(waitFor(helper::event::unblocked));
}

}  // namespace
