#pragma once

#include "app/controller/app_controller.h"
#include "app/vault/protected_storage.h"
#include "app/vault/secure_vault.h"
#include "routing/policy/country_detector.h"
#include "runtime/engine/vpn_engine.h"

#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QVariantMap>
#include <chrono>
#include <memory>

namespace quorvel::test {

// An engine whose state reports the test sends itself.
class FakeEngine : public VpnEngine {
    Q_OBJECT
public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> supportsSubmarine() override { co_return true; }
    QCoro::Task<bool> supportsSubmarineHTTP2() override { co_return true; }
    QCoro::Task<void> connect(ServerProfile, RoutingPolicy) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<void> pauseForRotation() override { co_return; }
    void setKeepLauncher(bool) override {}
    void setProtection(Protection) override {}
    QCoro::Task<void> applyProtection() override { co_return; }
    QCoro::Task<void> releaseProtection(bool) override { co_return; }
    bool protectionHeld() const override { return false; }
    QString protectionFailure() const override { return {}; }
    void checkNow() override {}

    void report(const VpnUpdate& update) { emit updated(update); }
};

// A detector that answers at once with a fixed country (or none).
class FixedCountryDetector : public CountryDetector {
public:
    std::optional<QString> country = QStringLiteral("DE");
    QCoro::Task<std::optional<QString>> detect() override { co_return country; }
};

// The in-memory vault, optionally slow to write so that a test can act while
// a save runs.
class SlowStorage : public MemoryStorage {
public:
    std::chrono::milliseconds writeDelay{0};
    QCoro::Task<void> write(QString key, QString value) override;
};

// A listener on 127.0.0.1 that counts the connections made to it: text that
// carries image() shows whether a screen fetched what it points at.
class FetchWatch : public QTcpServer {
public:
    FetchWatch();
    QString image() const;  // <img src="http://127.0.0.1:PORT/p.png">
    int requests = 0;
};

// Every text item under the window whose text carries "<img" shows it as
// plain text (a failure names the text read as markup); returns how many
// such items there were.
int markupTextsShownPlain(QQuickWindow* window);

// One outbound record for a stored subscription.
Json outboundJson(const char* type, const char* server, const char* tag);

// A stored preferences document: the language, the subscription link and
// servers (none for an empty device), and any further keys.
QString preferences(const QString& language, const Json& servers, const QString& url = QStringLiteral("https://127.0.0.1:9/list"),
                    const Json& extra = Json::object());

// The servers most screen tests use: "Amsterdam" with hysteria2, vless and
// trojan, "Berlin" with trojan only, "Chicago" with shadowsocks.
Json sampleServers();

// The application controller on an in-memory vault with a fake engine, and
// the root screen loaded offscreen.
class UiHarness {
public:
    UiHarness();
    ~UiHarness();

    // Starts the controller from the stored document and waits for its
    // initialisation.
    AppController& start(const QString& storedDocument);
    // Loads the root screen with the controller; `extra` sets further root
    // properties (account, desktop...). Returns the window, exposed.
    QQuickWindow* show(int width = 1280, int height = 2400, const QVariantMap& extra = {});

    void report(VpnPhase phase, qint64 download = 0, qint64 upload = 0, qint64 downloadTotal = 0, qint64 uploadTotal = 0);

    // Lets bindings, layouts and timers run and renders one frame.
    void settle();

    // The first object of that name anywhere under the window (dialogs too);
    // nullptr when there is none.
    QObject* find(const QString& objectName, QObject* under = nullptr) const;
    QList<QObject*> findAll(const QString& objectName, QObject* under = nullptr) const;
    QQuickItem* item(const QString& objectName, QObject* under = nullptr) const;
    QString text(const QString& objectName, QObject* under = nullptr) const;
    // Visible on screen: the item and all its ancestors.
    static bool shown(const QQuickItem* item);

    // A real mouse click in the middle of the item.
    void click(QQuickItem* item);
    void click(const QString& objectName) { click(item(objectName)); }
    void key(int key);

    QObject* root() const;
    QObject* view() const;
    int page() const;
    void setPage(int page);
    void setWidth(int width);
    QImage grab();

    SlowStorage storage;
    FakeEngine engine;
    FixedCountryDetector detector;
    std::unique_ptr<MacVaultRecovery> recovery = std::make_unique<MacVaultRecovery>(false);
    std::unique_ptr<AppController> app;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QPointer<QQuickWindow> window;
};

}  // namespace quorvel::test
