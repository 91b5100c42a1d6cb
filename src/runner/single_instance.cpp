/*
 * Lets one process per name and folder act as the first instance and lets later ones ask it to
 * show its window. A lock file decides who is first; a local socket beside it carries the request.
 * acquire() must come first: the winner starts listening, and a process that gets false calls
 * notifyFirst(), whose message ends as showRequested in the winner. Both sides must use the same
 * name and folder to meet.
 */
#include "runner/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace quorvel::runner {

namespace {
// The newline is part of the protocol: the receiver waits for a complete line and compares it
// including the line end.
const QByteArray kShowMessage = "show\n";

QString userRuntimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder;
}
}  // namespace

bool selfTestRequested(const QByteArray& value) { return value == "1"; }

// Without a tray icon the window is always shown, since the tray could not bring it back.
// "--background" hides it whatever the setting; "--autostart" hides it only with startMinimized.
bool startsHidden(const QString& commandLine, bool trayPresent, bool startMinimized) {
    if (!trayPresent) return false;
    if (commandLine.contains(QLatin1String("--background"))) return true;
    return commandLine.contains(QLatin1String("--autostart")) && startMinimized;
}

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent), name_(std::move(name)), folder_(folder.isEmpty() ? userRuntimeFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    // The server closes before the lock is released, so that a successor which takes the lock
    // cannot have its new socket disturbed by this shutdown.
    if (server_) server_->close();
    if (lock_) lock_->unlock();
}

QString SingleInstance::lockPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock"); }
QString SingleInstance::socketPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".socket"); }

bool SingleInstance::acquire() {
    QDir().mkpath(folder_);
    lock_ = std::make_unique<QLockFile>(lockPath());
    lock_->setStaleLockTime(0);  // only a lock whose process is gone is stale
    if (!lock_->tryLock(0)) {
        if (lock_->error() == QLockFile::LockFailedError) {
            lock_.reset();
            return false;
        }
        // The folder cannot hold a lock: run on as the first instance.
    }
    // An instance that found the lock held has already returned. Removing the socket before that
    // check would cut off the running instance. The access option is set before listen(), which
    // applies it.
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath());  // left behind by a process that is gone
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    server_->listen(socketPath());
    return true;
}

void SingleInstance::onConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
            // A partial line waits for the next readyRead, but more than 64 bytes without a line
            // end drop the connection.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(64);
            if (line == kShowMessage) emit showRequested();
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::notifyFirst(int timeoutMs) {
    // The first instance may still be starting: try for a while.
    QElapsedTimer timer;
    timer.start();
    // The time limit is checked only between attempts, so the last one may run past it; a timeout
    // of 0 makes no attempt.
    while (timer.elapsed() < timeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(200)) {
            socket.write(kShowMessage);
            // True means the bytes were written, not that the window has appeared.
            const bool written = socket.waitForBytesWritten(500);
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
            return written;
        }
        // A connection attempt can fail at once when nobody listens; the pause keeps the loop from
        // spinning.
        QThread::msleep(50);
    }
    return false;
}

}  // namespace quorvel::runner
