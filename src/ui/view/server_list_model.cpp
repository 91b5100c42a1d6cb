#include "ui/view/server_list_model.h"

#include "ui/view/view_rules.h"

namespace quorvel::ui {

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {}

int ServerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(groups_.size()); }

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= groups_.size()) return {};
    const ServerGroup& group = groups_[index.row()];
    switch (role) {
    case NameRole: return group.profiles.first().name();
    case ProtocolsRole: return protocolNames(group.profiles);
    case SelectedRole: return index.row() == selectedRow_;
    default: return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
    return {{NameRole, QByteArrayLiteral("name")},
            {ProtocolsRole, QByteArrayLiteral("protocols")},
            {SelectedRole, QByteArrayLiteral("selected")}};
}

void ServerListModel::setGroups(QList<ServerGroup> groups, const QString& selectedKey) {
    beginResetModel();
    groups_ = std::move(groups);
    rows_.clear();
    rows_.reserve(groups_.size());
    for (qsizetype i = 0; i < groups_.size(); ++i) rows_.insert(groups_[i].key(), int(i));
    selectedRow_ = rowOf(selectedKey);
    endResetModel();
}

void ServerListModel::setSelectedKey(const QString& key) {
    const int row = rowOf(key);
    if (row == selectedRow_) return;
    const int previous = selectedRow_;
    selectedRow_ = row;
    const QList<int> roles{SelectedRole};
    if (previous >= 0) emit dataChanged(index(previous), index(previous), roles);
    if (row >= 0) emit dataChanged(index(row), index(row), roles);
}

std::optional<ServerProfile> ServerListModel::firstProfile(int row) const {
    if (row < 0 || row >= groups_.size()) return std::nullopt;
    return groups_[row].profiles.first();
}

int ServerListModel::rowOf(const QString& key) const {
    if (key.isEmpty()) return -1;
    return rows_.value(key, -1);
}

}  // namespace quorvel::ui
