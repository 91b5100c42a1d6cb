#pragma once

#include "app/controller/app_controller.h"
#include "app/models/server_profile.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <unordered_map>

namespace quorvel::ui {

// The servers of the subscription as the Servers page lists them: one row
// per server group with its name, its protocols, whether it is the selected
// one and its measured delay. The rows are replaced only when the server
// list is; a new selection changes the two rows concerned, so a list view
// keeps its rows.
//
// Sorted by latency, the fastest servers come first, then those that did not
// answer, then the rest in list order. The order is worked out when the
// sorting is switched on, when the list is replaced and when asked to after
// a check: rows do not move under the pointer while a check fills them in.
class ServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        ProtocolsRole,
        SelectedRole,
        // The delay as a source text and its arguments ("{0} мс" and the
        // number in the display language, "тайм-аут", "…" while waiting,
        // "—" for a server that is not measured, "" before any check).
        LatencyRole,
        LatencyArgsRole,
        // "none", "pending", "measured", "timeout" or "untestable".
        LatencyStateRole,
    };
    // A server group's delay by its key.
    using LatencySource = std::function<ServerLatency(const QString& key)>;

    explicit ServerListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Replaces every row.
    void setGroups(QList<ServerGroup> groups, const QString& selectedKey);
    // Marks the group with this key as selected (none for an unknown key).
    void setSelectedKey(const QString& key);
    // Where the delays come from, and the language their numbers are
    // written in.
    void setLatencySource(LatencySource source, const QString& language);
    // Reads every row's delay again; sorted by latency, also orders the rows
    // again when `resort` is set.
    void refreshLatencies(bool resort);
    void setSortByLatency(bool sort);
    bool sortByLatency() const { return sortByLatency_; }
    // The first profile of the group in this row.
    std::optional<ServerProfile> firstProfile(int row) const;
    int selectedRow() const { return selectedRow_; }

private:
    int rowOf(const QString& key) const;
    ServerLatency latencyOf(int group) const;
    // order_ and rows_ for the current sorting.
    void arrange();
    // arrange() announced as a new order of the same rows.
    void reorder();

    QList<ServerGroup> groups_;
    QList<int> order_;          // row → group
    // key → row
    std::unordered_map<ServerProfile::Digest, int, ServerProfile::DigestHash> rows_;
    QString selectedKey_;
    int selectedRow_ = -1;
    LatencySource latency_;
    QString language_ = QStringLiteral("en");
    bool sortByLatency_ = false;
};

}  // namespace quorvel::ui
