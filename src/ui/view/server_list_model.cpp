/*
 * Presents server groups as a flat list whose row order is kept apart from the groups themselves.
 * order_ maps a row to its group, and rows_ maps the digest of a server key back to its row.
 * arrange() derives both, and the selected row, from the groups, the selected key and the sorting,
 * so it must run whenever the groups or the order change. Delays are not stored here: each read
 * asks the latency source.
 */
#include "ui/view/server_list_model.h"

#include "ui/view/view_rules.h"

#include <QLocale>
#include <algorithm>
#include <utility>

namespace quorvel::ui {

namespace {

QString latencyStateName(LatencyState state) {
    switch (state) {
    case LatencyState::none: break;
    case LatencyState::pending: return QStringLiteral("pending");
    case LatencyState::measured: return QStringLiteral("measured");
    case LatencyState::timeout: return QStringLiteral("timeout");
    case LatencyState::untestable: return QStringLiteral("untestable");
    }
    return QStringLiteral("none");
}

QString latencySource(LatencyState state) {
    switch (state) {
    case LatencyState::none: break;
    case LatencyState::pending: return QStringLiteral("…");
    case LatencyState::measured: return QStringLiteral("{0} мс");
    case LatencyState::timeout: return QStringLiteral("тайм-аут");
    case LatencyState::untestable: return QStringLiteral("—");
    }
    return {};
}

// Fastest first, then no answer, then the rest.
std::pair<int, qint64> sortKey(const ServerLatency& latency) {
    switch (latency.state) {
    case LatencyState::measured: return {0, latency.millis};
    case LatencyState::timeout: return {1, 0};
    // These states share one key, so the stable sort leaves them in list order.
    default: return {2, 0};
    }
}

}  // namespace

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {}

// A flat list: rows have no children, so a valid parent has none.
int ServerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(order_.size()); }

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= order_.size()) return {};
    const int group = order_[index.row()];
    const ServerGroup& g = groups_[group];
    switch (role) {
    // Every group must hold at least one profile; first() on an empty list is not allowed.
    // arrange() and firstProfile() rely on this too.
    case NameRole: return g.profiles.first().name();
    case ProtocolsRole: return protocolNames(g.profiles);
    case SelectedRole: return index.row() == selectedRow_;
    case LatencyRole: return latencySource(latencyOf(group).state);
    case LatencyArgsRole: {
        const ServerLatency latency = latencyOf(group);
        // Only the measured text has a placeholder, so the other states pass no arguments.
        if (latency.state != LatencyState::measured) return QVariantList();
        return QVariantList{QLocale(language_).toString(latency.millis)};
    }
    case LatencyStateRole: return latencyStateName(latencyOf(group).state);
    default: return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
    return {{NameRole, QByteArrayLiteral("name")},
            {ProtocolsRole, QByteArrayLiteral("protocols")},
            {SelectedRole, QByteArrayLiteral("selected")},
            {LatencyRole, QByteArrayLiteral("latency")},
            {LatencyArgsRole, QByteArrayLiteral("latencyArgs")},
            {LatencyStateRole, QByteArrayLiteral("latencyState")}};
}

void ServerListModel::setGroups(QList<ServerGroup> groups, const QString& selectedKey) {
    beginResetModel();
    groups_ = std::move(groups);
    // Must be set before arrange(), which looks up the selected row from it.
    selectedKey_ = selectedKey;
    arrange();
    endResetModel();
}

void ServerListModel::arrange() {
    order_.resize(groups_.size());
    for (qsizetype i = 0; i < groups_.size(); ++i) order_[i] = int(i);
    if (sortByLatency_ && latency_) {
        QList<std::pair<int, qint64>> keys;
        keys.reserve(groups_.size());
        // Keys are read once per group before sorting, so the comparison cannot change midway.
        // Delays of 80, timeout, pending and 30 for groups 0 to 3 give the order 3, 0, 1, 2.
        for (qsizetype i = 0; i < groups_.size(); ++i) keys.append(sortKey(latencyOf(int(i))));
        std::stable_sort(order_.begin(), order_.end(), [&keys](int a, int b) { return keys[a] < keys[b]; });
    }
    rows_.clear();
    rows_.reserve(order_.size());
    // emplace keeps an existing entry, so if two groups share a digest the upper row is the one
    // found.
    for (qsizetype row = 0; row < order_.size(); ++row)
        rows_.emplace(groups_[order_[row]].profiles.first().serverKeyDigest(), int(row));
    selectedRow_ = rowOf(selectedKey_);
}

void ServerListModel::setSelectedKey(const QString& key) {
    // Stored even when the row does not change or the key is unknown, because arrange() later
    // finds the row by key.
    selectedKey_ = key;
    const int row = rowOf(key);
    if (row == selectedRow_) return;
    const int previous = selectedRow_;
    // Updated before the signals, since views may call data() while handling them and SelectedRole
    // compares with this value.
    selectedRow_ = row;
    const QList<int> roles{SelectedRole};
    if (previous >= 0) emit dataChanged(index(previous), index(previous), roles);
    if (row >= 0) emit dataChanged(index(row), index(row), roles);
}

// Neither reorders nor notifies; attached views learn of the new delays or number format from a
// later refreshLatencies() or reset.
void ServerListModel::setLatencySource(LatencySource source, const QString& language) {
    latency_ = std::move(source);
    language_ = language;
}

void ServerListModel::refreshLatencies(bool resort) {
    if (order_.isEmpty()) return;
    // Reordering comes first, so the change signal below covers the rows in their final places.
    if (resort && sortByLatency_) reorder();
    emit dataChanged(index(0), index(int(order_.size()) - 1), {LatencyRole, LatencyArgsRole, LatencyStateRole});
}

void ServerListModel::setSortByLatency(bool sort) {
    if (sort == sortByLatency_) return;
    sortByLatency_ = sort;
    reorder();
}

void ServerListModel::reorder() {
    if (order_.isEmpty()) return;
    // Only the order changes: the rows stay, so a view keeps its items.
    emit layoutAboutToBeChanged();
    // Taken after layoutAboutToBeChanged, because views may create persistent indexes in response
    // to that signal.
    const QModelIndexList before = persistentIndexList();
    QList<int> groupsBefore;
    // Groups are noted while order_ still has the old rows. If group 2 moves from row 0 to row 3,
    // its index is remapped from 0 to 3.
    for (const QModelIndex& i : before) groupsBefore.append(order_[i.row()]);
    arrange();
    QList<int> rowOfGroup(groups_.size());
    for (qsizetype row = 0; row < order_.size(); ++row) rowOfGroup[order_[row]] = int(row);
    QModelIndexList after;
    for (int group : groupsBefore) after.append(index(rowOfGroup[group]));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

std::optional<ServerProfile> ServerListModel::firstProfile(int row) const {
    if (row < 0 || row >= order_.size()) return std::nullopt;
    return groups_[order_[row]].profiles.first();
}

int ServerListModel::rowOf(const QString& key) const {
    if (key.isEmpty()) return -1;
    const auto digest = ServerProfile::digestOfKey(key);
    if (!digest) return -1;
    // Looks up by digest, as arrange() stored it; -1 stands for an empty, undigestible or unlisted
    // key.
    const auto it = rows_.find(*digest);
    return it == rows_.end() ? -1 : it->second;
}

ServerLatency ServerListModel::latencyOf(int group) const {
    return latency_ ? latency_(groups_[group].key()) : ServerLatency{};
}

}  // namespace quorvel::ui
