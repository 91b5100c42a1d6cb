/*
 * Runs the real controller and QML window over a fake engine, a fake country detector and
 * in-memory storage, and drives them the way a user would. A test constructs UiHarness, calls
 * start() with a stored document and then, if it needs the window, show(). Clicks, keys, page
 * changes and reported VPN states end in settle(), so the screen is up to date when they return.
 * Elements are found by object name, in the whole window or under a given parent. The rest builds
 * JSON documents for the tests and checks that markup is shown as plain text.
 */
#include "screen_harness.h"

#include "support/testsupport.h"

#include <QQmlContext>
#include <algorithm>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <QSet>
#include <QCoroTimer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Refers to the statically linked QML module so that the linker keeps its plugin. The macro has to
// stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Quorvel_UiPlugin)

namespace quorvel::test {

namespace {
// Reads {"outbounds": [...]} back into profiles.
QList<ServerProfile> readStored(const QString& text, bool, bool, const std::optional<QUrl>&) {
    const auto doc = tryParseJson(text.toUtf8());
    // Text that is not JSON counts as a failed import, which lets tests trigger one without a real
    // subscription.
    if (!doc) throw FormatError(QStringLiteral("bad"));
    QList<ServerProfile> out;
    for (const Json& o : (*doc)["outbounds"]) out << ServerProfile(o);
    return out;
}

// Walks both the object children and the visual children, since a QML item's visual parent can
// differ from its owner. "seen" keeps an item reachable both ways from being listed twice.
void collect(QObject* object, const QString& name, QList<QObject*>* found, QSet<QObject*>* seen, bool firstOnly) {
    if (!object || seen->contains(object) || (firstOnly && !found->isEmpty())) return;
    seen->insert(object);
    if (object->objectName() == name) found->append(object);
    for (QObject* child : object->children()) collect(child, name, found, seen, firstOnly);
    if (auto* item = qobject_cast<QQuickItem*>(object))
        for (QQuickItem* child : item->childItems()) collect(child, name, found, seen, firstOnly);
}
}  // namespace

// The strings are taken by value because the coroutine may suspend before using them; references
// could dangle by then.
QCoro::Task<void> SlowStorage::write(QString key, QString value) {
    if (writeDelay.count() > 0) co_await QCoro::sleepFor(writeDelay);
    co_await MemoryStorage::write(key, value);
}

Json outboundJson(const char* type, const char* server, const char* tag) {
    Json o = Json::object();
    o["type"] = type;
    o["tag"] = tag;
    o["server"] = server;
    o["server_port"] = 443;
    return o;
}

QString preferences(const QString& language, const Json& servers, const QString& url, const Json& extra) {
    Json doc = Json::object();
    doc["language"] = toStd(language);
    // The link is null only when there are neither servers nor a link; with servers and no link it
    // is an empty string.
    doc["url"] = servers.empty() && url.isEmpty() ? Json(nullptr) : Json(toStd(url));
    doc["routingMode"] = "manual";
    doc["routingCountry"] = "DE";
    doc["servers"] = servers;
    // Applied last, so it can replace the defaults: {"routingMode": "full"} overrides "manual".
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    return compactJsonText(doc);
}

Json sampleServers() {
    // VLESS as the builder makes it for the service's servers: over TLS.
    Json vless = outboundJson("vless", "ams.example", "Amsterdam · VLESS");
    vless["tls"] = Json::object({{"enabled", true}, {"server_name", "ams.example"}});
    return Json::array({outboundJson("hysteria2", "ams.example", "Amsterdam"), vless,
                        outboundJson("trojan", "ams.example", "Amsterdam · Trojan"),
                        outboundJson("trojan", "ber.example", "Berlin"),
                        outboundJson("shadowsocks", "chi.example", "Chicago")});
}

UiHarness::UiHarness() {
    useFastTiming();
    // Has to happen before start() creates the controller, which then works on this storage.
    setPlatformStorageForTesting(&storage);
}

// The order matters: the QML objects point to the controller, so they go first, and the storage is
// withdrawn only when the controller is gone.
UiHarness::~UiHarness() {
    qml.reset();
    app.reset();
    setPlatformStorageForTesting(nullptr);
}

AppController& UiHarness::start(const QString& storedDocument) {
    storage.values.insert(QStringLiteral("quorvel_profile_v1"), storedDocument);
    app = std::make_unique<AppController>(nullptr, &detector, &engine);
    // Set before initialize(), so that no import can run with the real reader.
    app->setSubscriptionReader(readStored);
    runSync(app->initialize());
    waitUntil([&] { return !app->busy(); }, std::chrono::seconds(2));
    QCoreApplication::processEvents();
    return *app;
}

QQuickWindow* UiHarness::show(int width, int height, const QVariantMap& extra) {
    qml = std::make_unique<QQmlApplicationEngine>();
    qml->addImportPath(QStringLiteral("qrc:/"));
    QVariantMap properties{{QStringLiteral("app"), QVariant::fromValue(static_cast<QObject*>(app.get()))},
                           {QStringLiteral("recovery"), QVariant::fromValue(static_cast<QObject*>(recovery.get()))}};
    // Inserted last, so a test can replace even "app" or "recovery". All properties must be set
    // before load(), which creates the root object.
    for (auto it = extra.begin(); it != extra.end(); ++it) properties.insert(it.key(), it.value());
    qml->setInitialProperties(properties);
    qml->load(QUrl(QStringLiteral("qrc:/Quorvel/Ui/qml/QuorvelApp.qml")));
    if (qml->rootObjects().isEmpty()) return nullptr;
    window = qobject_cast<QQuickWindow*>(qml->rootObjects().first());
    if (!window) return nullptr;
    window->resize(width, height);
    window->show();
    // Clicks and grabs need a window that is really on display; null tells the test to stop.
    if (!QTest::qWaitForWindowExposed(window)) return nullptr;
    settle();
    return window;
}

void UiHarness::report(VpnPhase phase, qint64 download, qint64 upload, qint64 downloadTotal, qint64 uploadTotal) {
    VpnUpdate update = VpnUpdate::withPhase(phase);
    update.download = download;
    update.upload = upload;
    update.downloadTotal = downloadTotal;
    update.uploadTotal = uploadTotal;
    if (phase == VpnPhase::failed) update.message = QStringLiteral("VPN-06: ядро завершилось при запуске.");
    engine.report(update);
    settle();
}

void UiHarness::settle() {
    // Handling one event can post others, hence several rounds. Deferred deletions are sent
    // explicitly, because processEvents() does not deliver them reliably outside a running event
    // loop.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Grabbing forces a frame, and with it the pending layout. The window is null in tests that
    // never call show().
    if (window) window->grabWindow();
    QCoreApplication::processEvents();
}

QList<QObject*> UiHarness::findAll(const QString& objectName, QObject* under) const {
    QList<QObject*> found;
    QSet<QObject*> seen;
    collect(under ? under : root(), objectName, &found, &seen, false);
    // "seen" is shared by both walks, so an object reached from the root and from the content item
    // is listed once.
    if (!under && window) collect(window->contentItem(), objectName, &found, &seen, false);
    return found;
}

// Gives the first match, so repeated names need a parent. A null parent means the whole window,
// not an empty result.
QObject* UiHarness::find(const QString& objectName, QObject* under) const {
    const QList<QObject*> all = findAll(objectName, under);
    return all.isEmpty() ? nullptr : all.first();
}

QQuickItem* UiHarness::item(const QString& objectName, QObject* under) const {
    return qobject_cast<QQuickItem*>(find(objectName, under));
}

QString UiHarness::text(const QString& objectName, QObject* under) const {
    QObject* object = find(objectName, under);
    // A missing element yields a text that names it, so a failed comparison says what was not
    // found.
    return object ? object->property("text").toString() : QStringLiteral("<missing %1>").arg(objectName);
}

// Opacity is not inherited by the property, so each ancestor is checked. An item scrolled out of
// view still counts as shown.
bool UiHarness::shown(const QQuickItem* item) {
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() == 0) return false;
    return item != nullptr;
}

void UiHarness::click(QQuickItem* item) {
    if (!item || !window) return;
    // As a user would: scrolled into view first when a page is longer than
    // the window.
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        auto* content = p->property("contentItem").value<QQuickItem*>();
        const double top = item->mapToItem(content, QPointF(0, 0)).y();
        const double shown = p->property("contentY").toDouble();
        if (top < shown || top + item->height() > shown + p->height()) {
            // Content shorter than the view would give a negative limit, and std::clamp needs its
            // upper bound not below its lower one.
            const double most = std::max(0.0, p->property("contentHeight").toDouble() - p->height());
            // Puts the item a third of the way down. With a view of 600 and content of 2000 the
            // limit is 1400: an item at 1500 scrolls to 1300, one at 1900 would need 1700 and
            // stops at 1400.
            p->setProperty("contentY", std::clamp(top - p->height() / 3, 0.0, most));
            settle();
        }
        break;
    }
    // Computed after the scrolling, which moves the item. The click goes to whatever lies on top
    // at that point.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void UiHarness::key(int key) {
    QTest::keyClick(window, Qt::Key(key));
    settle();
}

QObject* UiHarness::root() const { return qml && !qml->rootObjects().isEmpty() ? qml->rootObjects().first() : nullptr; }

QObject* UiHarness::view() const { return root() ? root()->property("view").value<QObject*>() : nullptr; }

int UiHarness::page() const { return find(QStringLiteral("homeScreen"))->property("page").toInt(); }

void UiHarness::setPage(int page) {
    // An untyped parameter of a QML function is a QVariant, so the argument must be passed as one
    // to match.
    QMetaObject::invokeMethod(find(QStringLiteral("homeScreen")), "showPage", Q_ARG(QVariant, page));
    settle();
}

void UiHarness::setWidth(int width) {
    window->resize(width, window->height());
    settle();
}

QImage UiHarness::grab() { return window->grabWindow(); }

FetchWatch::FetchWatch() {
    // Port 0 lets the system pick a free port, which image() then puts into its link.
    listen(QHostAddress::LocalHost, 0);
    QObject::connect(this, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all are taken. Each is counted
        // and closed without an answer.
        while (QTcpSocket* socket = nextPendingConnection()) {
            ++requests;
            socket->close();
            socket->deleteLater();
        }
    });
}

// If a text with this tag were shown as rich text, loading the image would connect here and raise
// "requests".
QString FetchWatch::image() const { return QStringLiteral("<img src=\"http://127.0.0.1:%1/p.png\">").arg(serverPort()); }

int markupTextsShownPlain(QQuickWindow* window) {
    int checked = 0;
    QList<QQuickItem*> items{window->contentItem()};
    // The list grows while it is walked, so it is indexed: appending would invalidate iterators.
    for (qsizetype i = 0; i < items.size(); ++i) items << items[i]->childItems();
    for (QQuickItem* item : items) {
        const QVariant format = item->property("textFormat");
        const QString text = item->property("text").toString();
        if (!format.isValid() || !text.contains(QLatin1String("<img"))) continue;
        ++checked;
        EXPECT_EQ(format.toInt(), 0) << "markup read as rich text: " << text.toStdString();  // Text.PlainText
    }
    // Lets the caller see that something was checked; 0 means no markup was on screen and no
    // expectation ran.
    return checked;
}

}  // namespace quorvel::test
