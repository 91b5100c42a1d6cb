#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

// One runner per user session: the first instance holds a lock and listens
// on a local socket of the user's runtime folder; a later start only asks it
// to bring its window forward and ends.
namespace quorvel::runner {

// The mode and instance names.
inline const QString kDesktopInstance = QStringLiteral("QuorvelDesktop");
inline const QString kSelfTestInstance = QStringLiteral("QuorvelRoutingSelfTest");

// The routing self-test runs exactly when the variable holds "1".
bool selfTestRequested(const QByteArray& value);
// The program starts hidden in the tray only with a tray icon, and when the
// command line holds "--background", or "--autostart" with start-minimized
// set. The command line is searched as plain text.
bool startsHidden(const QString& commandLine, bool trayPresent, bool startMinimized);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Names live in `folder` (default: the user's runtime folder).
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True for the first instance, which then listens for later starts.
    // A lock left by a process that is gone is taken over.
    bool acquire();
    // A later start: asks the first instance to show its window; false when
    // it could not be reached.
    bool notifyFirst(int timeoutMs = 2000);

    QString lockPath() const;
    QString socketPath() const;

signals:
    // A later start asked for the window.
    void showRequested();

private:
    void onConnection();

    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace quorvel::runner
