// The in-process channel: calls reach the other end's handler through the
// event loop as copies, the three kinds of replies come back as a value or
// the matching exception, and ends that are missing or gone answer "not
// implemented".

#include "common/errors.h"
#include "desktop/local_channel.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QTimer>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::runSync;

QCoro::Task<QVariant> echo(QString method, QVariant argument) {
    if (method == QLatin1String("fail")) throw PlatformError(QStringLiteral("settings"), QStringLiteral("Не удалось"), 7);
    if (method == QLatin1String("broken")) throw std::runtime_error("boom");
    if (method == QLatin1String("unencodable")) co_return QVariant(QByteArray("raw"));
    if (method != QLatin1String("echo")) throw NotImplementedError(method);
    co_return QVariantMap{{QStringLiteral("method"), method}, {QStringLiteral("argument"), argument}};
}

TEST(LocalChannel, CarriesCallsAndTheThreeKindsOfReply) {
    LocalChannelPair pair = createLocalChannel();
    pair.runner->setMethodCallHandler(echo);

    const QVariantMap argument{{QStringLiteral("n"), 1}, {QStringLiteral("d"), 2.0}};
    const QVariant reply = runSync(pair.application->invokeMethod(QStringLiteral("echo"), argument));
    EXPECT_EQ(reply.toMap().value(QStringLiteral("argument")), QVariant(argument));

    try {
        runSync(pair.application->invokeMethod(QStringLiteral("fail")));
        FAIL() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("settings"));
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось"));
        EXPECT_EQ(e.details(), QVariant(7));
    }
    EXPECT_THROW(runSync(pair.application->invokeMethod(QStringLiteral("vaultRead"))), NotImplementedError);
    try {
        runSync(pair.application->invokeMethod(QStringLiteral("broken")));
        FAIL() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("error"));
    }
    EXPECT_THROW(runSync(pair.application->invokeMethod(QStringLiteral("unencodable"))), PlatformError);
    // A value the channel cannot carry fails on the sending side.
    EXPECT_THROW(runSync(pair.application->invokeMethod(QStringLiteral("echo"), QByteArray("raw"))), InvalidArgumentError);
}

TEST(LocalChannel, DeliversThroughTheEventLoopNeverInline) {
    LocalChannelPair pair = createLocalChannel();
    bool handled = false;
    pair.runner->setMethodCallHandler([&handled](QString, QVariant) -> QCoro::Task<QVariant> {
        handled = true;
        co_return QVariant();
    });
    auto task = pair.application->invokeMethod(QStringLiteral("status"));
    EXPECT_FALSE(handled);  // not called from inside invokeMethod
    runSync(std::move(task));
    EXPECT_TRUE(handled);
}

TEST(LocalChannel, BothDirectionsAndOverlappingCalls) {
    LocalChannelPair pair = createLocalChannel();
    // The slow call is answered after the fast one; each gets its own reply.
    pair.runner->setMethodCallHandler([](QString method, QVariant argument) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("slow")) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(50);
            co_await timer;
        }
        co_return argument;
    });
    pair.application->setMethodCallHandler([](QString, QVariant) -> QCoro::Task<QVariant> { co_return QStringLiteral("app"); });

    QVariant slow, fast;
    bool slowDone = false, fastDone = false;
    auto drive = [](QCoro::Task<QVariant> task, QVariant* out, bool* done) -> QCoro::Task<void> {
        *out = co_await std::move(task);
        *done = true;
    };
    drive(pair.application->invokeMethod(QStringLiteral("slow"), 1), &slow, &slowDone);
    drive(pair.application->invokeMethod(QStringLiteral("fast"), 2), &fast, &fastDone);
    ASSERT_TRUE(test::waitUntil([&] { return fastDone; }));
    EXPECT_FALSE(slowDone);
    ASSERT_TRUE(test::waitUntil([&] { return slowDone; }));
    EXPECT_EQ(slow, QVariant(1));
    EXPECT_EQ(fast, QVariant(2));
    EXPECT_EQ(runSync(pair.runner->invokeMethod(QStringLiteral("anything"))), QVariant(QStringLiteral("app")));
}

TEST(LocalChannel, MissingHandlerOrPeerIsNotImplemented) {
    LocalChannelPair pair = createLocalChannel();
    EXPECT_THROW(runSync(pair.application->invokeMethod(QStringLiteral("initialize"))), NotImplementedError);
    pair.runner.reset();
    EXPECT_THROW(runSync(pair.application->invokeMethod(QStringLiteral("initialize"))), NotImplementedError);
}

TEST(LocalChannel, CallsWaitingWhenTheirEndGoesAwayEndAsNotImplemented) {
    LocalChannelPair pair = createLocalChannel();
    // The runner does not answer until the test lets it, long after the
    // calling end has gone.
    QTimer release;
    release.setSingleShot(true);
    release.start(60'000);
    bool answered = false;
    pair.runner->setMethodCallHandler([&release, &answered](QString, QVariant) -> QCoro::Task<QVariant> {
        co_await release;
        answered = true;
        co_return QVariant();
    });
    bool done = false, notImplemented = false;
    auto drive = [](QCoro::Task<QVariant> task, bool* done, bool* notImplemented) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const NotImplementedError&) {
            *notImplemented = true;
        }
        *done = true;
    };
    drive(pair.application->invokeMethod(QStringLiteral("status")), &done, &notImplemented);
    QCoreApplication::processEvents();
    pair.application.reset();
    EXPECT_FALSE(done);  // not resumed inside the destructor
    ASSERT_TRUE(test::waitUntil([&] { return done; }, std::chrono::seconds(2)));
    EXPECT_TRUE(notImplemented);

    // The late answer finds no caller and is dropped; the runner's call ends
    // with it rather than staying suspended past the test.
    release.start(0);
    ASSERT_TRUE(test::waitUntil([&] { return answered; }, std::chrono::seconds(2)));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace quorvel
