// Every kind of tunnel document the client writes, from the share link
// through the profile builder and the configuration builder, is accepted by
// the real proxy core's own "check". Documents for the service's private
// outbound types (submarine, submarine-direct, the AmneziaWG keys) are not
// understood by the upstream core; the core stand-in checks those
// (DesktopConfig.CoreAcceptsEveryDocument).
#include "app/profiles/profile_builder.h"
#include "common/errors.h"
#include "common/settings.h"
#include "routing/config/desktop_config.h"
#include "routing/config/latency_config.h"
#include "routing_config/builder_documents.h"
#include "support/testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>

using namespace quorvel;
using namespace quorvel::test;

namespace {

class RealCore : public ::testing::Test {
protected:
    void SetUp() override {
        core_ = test::realCore();
        if (core_.isEmpty()) QUORVEL_SKIP_UNLESS_REQUIRED(test::realCoreMissing().toStdString());
        ASSERT_TRUE(work_.isValid());
        saved_ = settings();
        settings().gatewayAddresses = {QStringLiteral("198.51.100.20")};
        QByteArray ipItem("\x06\x01", 2);  // ip_cidr 192.0.2.0/24
        ipItem.append(QByteArray("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
        ipItem.append(QByteArray("\x04\xc0\x00\x02\x00\x04\xc0\x00\x02\xff", 10));
        const QByteArray keywordItem("\x03\x01\x07" "example", 10);  // domain_keyword example
        for (const auto& [name, item] : {std::pair{"geoip-de.srs", ipItem}, std::pair{"geoip-ru.srs", ipItem},
                                         std::pair{"geosite-ru.srs", keywordItem}}) {
            QFile f(work_.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ruleSetFile(item));
        }
    }
    void TearDown() override { settings() = saved_; }

    DesktopRouting routingFor(const BuilderRouting& r) const { return builderRouting(r, work_.path()); }

    // The core's verdict on a document: empty when accepted, else its output.
    QString check(const Json& document, const QString& name) {
        const QString path = work_.filePath(name + QStringLiteral(".json"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write ") + path;
        f.write(compactJsonBytes(document));
        f.close();
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(core_, {QStringLiteral("check"), QStringLiteral("-c"), path});
        if (!process.waitForFinished(30000)) return QStringLiteral("no answer");
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
        return QString::fromUtf8(process.readAll()).trimmed();
    }

    QString core_;
    QTemporaryDir work_;
    Settings saved_;
};


}  // namespace

// Every protocol the profile builder accepts, in every routing mode.
TEST_F(RealCore, AcceptsTheDocumentOfEveryProtocolAndRoutingMode) {
    int index = 0;
    for (const BuilderProtocol& p : builderProtocols()) {
        std::optional<ServerProfile> profile;
        try {
            profile = profileOfLink(p.link);
        } catch (const Error& e) {
            ADD_FAILURE() << p.name << ": not imported: " << e.message().toStdString();
            continue;
        }
        for (const BuilderRouting& r : builderRoutings()) {
            const Json document = desktopConfig(*profile, 9090, routingFor(r), QStringLiteral("s3cret-1"));
            const QString verdict = check(document, QStringLiteral("doc-%1").arg(++index));
            EXPECT_TRUE(verdict.isEmpty()) << p.name << " / " << r.name << ": " << verdict.toStdString() << "\n"
                                           << compactJson(document);
            if (verdict.isEmpty())
                std::cout << "accepted by sing-box: " << p.name << " / " << r.name << "\n";
        }
    }
}

// The latency check's document with one server of every protocol at once.
TEST_F(RealCore, AcceptsTheLatencyDocumentOfEveryProtocolAtOnce) {
    QList<Json> outbounds;
    for (const BuilderProtocol& p : builderProtocols()) {
        try {
            outbounds.append(profileOfLink(p.link).outbound());
        } catch (const Error&) {
        }
    }
    ASSERT_EQ(outbounds.size(), builderProtocols().size());
    const Json document = latencyConfig(outbounds, 9090, QStringLiteral("s3cret-1"));
    const QString verdict = check(document, QStringLiteral("latency"));
    EXPECT_TRUE(verdict.isEmpty()) << verdict.toStdString() << "\n" << compactJson(document);
}

// Links whose servers the real core would refuse are never imported: the
// user would see a listed server that can only fail.
TEST_F(RealCore, LinksTheCoreWouldRefuseAreNotImported) {
    const QStringList links = {
        QStringLiteral("hy2://pw@203.0.113.13:443?obfs=salamander#no-obfs-password"),
        ssLink(QStringLiteral("2022-blake3-aes-128-gcm"), QStringLiteral("secret"), QStringLiteral("203.0.113.12:8388"),
               QStringLiteral("short-2022-key")),
        ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="),
               QStringLiteral("203.0.113.12:8388"), QStringLiteral("2022-key-of-16-for-256")),
    };
    for (const QString& link : links) {
        try {
            const ServerProfile profile = profileOfLink(link);
            const QString verdict = check(desktopConfig(profile, 9090, routingFor(builderRoutings().first()), QStringLiteral("s")),
                                          QStringLiteral("refused"));
            ADD_FAILURE() << link.toStdString() << " was imported; the core says: "
                          << (verdict.isEmpty() ? std::string("accepted") : verdict.toStdString());
        } catch (const FormatError&) {
        }
    }
}
