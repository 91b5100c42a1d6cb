// Which changes of the network make a connection look again: the way out
// (the main table's default route, a link going up or down, an address of
// the machine's own), never the tunnel's own interface and routes, which
// the core makes and takes away with every attempt. And a change in the
// machine's own network namespace (a link added and removed) reaches the
// watcher as one report.

#include "runtime/network/network_watcher.h"

#include "support/testsupport.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace quorvel;
using namespace std::chrono_literals;
using Kind = NetworkEvent::Kind;

namespace {

const QString kTunnel = QStringLiteral("quorvel0");

TEST(NetworkWatcher, WhichChangesMatter) {
    struct Case {
        const char* what;
        NetworkEvent event;
        bool matters;
    };
    const Case cases[] = {
        {"the default route changed", {Kind::route, false, {}, false, true, 0}, true},
        {"the default route went away", {Kind::route, true, {}, false, true, 0}, true},
        {"a route to one network", {Kind::route, false, {}, false, true, 24}, false},
        {"the tunnel's default route in its own table", {Kind::route, false, {}, false, false, 0}, false},
        {"the Wi-Fi went down", {Kind::link, false, QStringLiteral("wlan0"), true, false, -1}, true},
        {"a link removed", {Kind::link, true, QStringLiteral("eth1"), false, false, -1}, true},
        {"a link's statistics", {Kind::link, false, QStringLiteral("eth0"), false, false, -1}, false},
        {"the tunnel came up", {Kind::link, false, kTunnel, true, false, -1}, false},
        {"the tunnel went away", {Kind::link, true, kTunnel, false, false, -1}, false},
        {"a new address from the network", {Kind::address, false, QStringLiteral("eth0"), false, false, -1}, true},
        {"the tunnel's address", {Kind::address, false, kTunnel, false, false, -1}, false},
        {"anything else", {Kind::other, false, {}, false, false, -1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(networkEventMatters(c.event, kTunnel), c.matters) << c.what;
}

// A pair of links in a namespace of the test's own: a link coming up or
// going down reaches the watcher in that namespace as one report per burst;
// the tunnel's interface coming up does not.
TEST(NetworkWatcher, ALinkGoingUpAndDownIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    test::useFastTiming();
    const QString ns = QStringLiteral("qvtest-watch-%1").arg(::getpid());
    ASSERT_EQ(QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), ns}), 0);
    struct Cleanup {
        QString ns;
        ~Cleanup() { QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), ns}); }
    } cleanup{ns};
    // The watcher's socket is opened inside the namespace: the test process
    // moves there for the time of the constructor.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(QStringLiteral("/run/netns/%1").arg(ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(there, 0);
    ASSERT_EQ(::setns(there, CLONE_NEWNET), 0);
    auto watcher = std::make_unique<NetworkWatcher>(kTunnel);
    ASSERT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(there);
    ::close(home);
    ASSERT_TRUE(watcher->watching());
    int reports = 0;
    QObject::connect(watcher.get(), &NetworkWatcher::changed, [&] { ++reports; });
    auto inNamespace = [&](const QStringList& arguments) {
        return QProcess::execute(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns} + arguments);
    };
    auto addPair = [&](const QString& name, const QString& peer) {
        return inNamespace({QStringLiteral("link"), QStringLiteral("add"), name, QStringLiteral("type"), QStringLiteral("veth"),
                            QStringLiteral("peer"), QStringLiteral("name"), peer});
    };
    ASSERT_EQ(addPair(QStringLiteral("qvwatch0"), QStringLiteral("qvwatch1")), 0);
    ASSERT_EQ(inNamespace({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qvwatch1"), QStringLiteral("up")}), 0);
    test::waitUntil([] { return false; }, 300ms);
    reports = 0;
    ASSERT_EQ(inNamespace({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qvwatch0"), QStringLiteral("up")}), 0);
    EXPECT_TRUE(test::waitUntil([&] { return reports == 1; }, 2s));
    // A tunnel's coming and going is not a change of the way out.
    ASSERT_EQ(addPair(kTunnel, QStringLiteral("qvwatch2")), 0);
    test::waitUntil([] { return false; }, 300ms);
    reports = 0;
    ASSERT_EQ(inNamespace({QStringLiteral("link"), QStringLiteral("set"), kTunnel, QStringLiteral("up")}), 0);
    test::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(reports, 0);
    ASSERT_EQ(inNamespace({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qvwatch1"), QStringLiteral("down")}), 0);
    EXPECT_TRUE(test::waitUntil([&] { return reports == 1; }, 2s));
}

}  // namespace
