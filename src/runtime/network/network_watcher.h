#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QSocketNotifier;

namespace quorvel {

// One change the kernel reported about the network, in the words that
// decide whether a connection should look at it.
struct NetworkEvent {
    enum class Kind { link, route, address, other };
    Kind kind = Kind::other;
    bool removed = false;
    // Links and addresses: the interface's name.
    QString interfaceName;
    // Links: whether the change touched the up or running flags.
    bool upOrRunningChanged = false;
    // Routes: the main table's default route (no other route says that
    // the way out changed).
    bool mainTable = false;
    int destinationLength = -1;
};

// Whether the change can have taken the way to the server away, or given a
// new one: the tunnel's own interface and its routes (the core makes them)
// never count.
bool networkEventMatters(const NetworkEvent& event, const QString& tunnelInterface);

// Emits changed() once the network has settled after a change that matters,
// and at once when the machine wakes from sleep.
class NetworkWatcher : public QObject {
    Q_OBJECT
public:
    explicit NetworkWatcher(QString tunnelInterface, QObject* parent = nullptr);
    ~NetworkWatcher() override;

    // False where nothing can be watched (then nothing is ever reported).
    bool watching() const { return socket_ >= 0; }

signals:
    void changed();

private slots:
    void prepareForSleep(bool sleeping);

private:
    void readKernel();

    QString tunnelInterface_;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer settle_;
};

}  // namespace quorvel
