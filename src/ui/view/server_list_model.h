#pragma once

#include "app/models/server_profile.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace quorvel::ui {

// The servers of the subscription as the Servers page lists them: one row
// per server group with its name, its protocols and whether it is the
// selected one. The rows are replaced only when the server list is; a new
// selection changes the two rows concerned, so a list view keeps its rows.
class ServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, ProtocolsRole, SelectedRole };

    explicit ServerListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Replaces every row.
    void setGroups(QList<ServerGroup> groups, const QString& selectedKey);
    // Marks the group with this key as selected (none for an unknown key).
    void setSelectedKey(const QString& key);
    // The first profile of the group in this row.
    std::optional<ServerProfile> firstProfile(int row) const;
    int selectedRow() const { return selectedRow_; }

private:
    int rowOf(const QString& key) const;

    QList<ServerGroup> groups_;
    QHash<QString, int> rows_;
    int selectedRow_ = -1;
};

}  // namespace quorvel::ui
