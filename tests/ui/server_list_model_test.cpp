// The server rows with their delays: the texts of each state and the order
// when sorted by delay.

#include "screen_harness.h"

#include "ui/view/server_list_model.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;

namespace {

QList<ServerGroup> groupsNamed(const QStringList& names) {
    QList<ServerProfile> profiles;
    for (const QString& name : names)
        profiles << ServerProfile(outboundJson("vless", qPrintable(name.toLower() + QStringLiteral(".example")), qPrintable(name)));
    return ServerGroup::fromProfiles(profiles);
}

QStringList column(const ServerListModel& model, int role) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) out << model.data(model.index(row), role).toString();
    return out;
}

}  // namespace

TEST(ServerListModel, DelayTextsAndSortingByDelay) {
    const QList<ServerGroup> groups = groupsNamed({"Pending", "Slow", "Managed", "Timeout", "Fast", "Untested", "Fast2"});
    QHash<QString, ServerLatency> latencies;
    const auto key = [&](int i) { return groups[i].key(); };
    latencies[key(0)] = {LatencyState::pending, 0};
    latencies[key(1)] = {LatencyState::measured, 1800};
    latencies[key(2)] = {LatencyState::untestable, 0};
    latencies[key(3)] = {LatencyState::timeout, 0};
    latencies[key(4)] = {LatencyState::measured, 1200};
    latencies[key(6)] = {LatencyState::measured, 1200};

    ServerListModel model;
    model.setLatencySource([&](const QString& k) { return latencies.value(k); }, QStringLiteral("en"));
    model.setGroups(groups, key(3));
    using R = ServerListModel;
    EXPECT_EQ(column(model, R::LatencyRole), QStringList({"…", "{0} мс", "—", "тайм-аут", "{0} мс", "", "{0} мс"}));
    EXPECT_EQ(column(model, R::LatencyStateRole),
              QStringList({"pending", "measured", "untestable", "timeout", "measured", "none", "measured"}));
    // The number is written in the display language.
    EXPECT_EQ(model.data(model.index(1), R::LatencyArgsRole).toList(), QVariantList{QStringLiteral("1,800")});
    EXPECT_TRUE(model.data(model.index(3), R::LatencyArgsRole).toList().isEmpty());
    EXPECT_EQ(model.selectedRow(), 3);

    // Fastest first (equal delays in list order), then no answer, then the
    // rest in list order; the selection and a tap follow the server.
    model.setSortByLatency(true);
    EXPECT_EQ(column(model, R::NameRole), QStringList({"Fast", "Fast2", "Slow", "Timeout", "Pending", "Managed", "Untested"}));
    EXPECT_EQ(model.selectedRow(), 3);
    EXPECT_EQ(model.firstProfile(0)->name(), QStringLiteral("Fast"));

    // New delays move nothing until asked to.
    latencies[key(5)] = {LatencyState::measured, 5};
    model.refreshLatencies(false);
    EXPECT_EQ(model.data(model.index(6), R::NameRole).toString(), QStringLiteral("Untested"));
    model.refreshLatencies(true);
    EXPECT_EQ(model.data(model.index(0), R::NameRole).toString(), QStringLiteral("Untested"));

    model.setSortByLatency(false);
    EXPECT_EQ(column(model, R::NameRole), QStringList({"Pending", "Slow", "Managed", "Timeout", "Fast", "Untested", "Fast2"}));
    EXPECT_EQ(model.selectedRow(), 3);
}
