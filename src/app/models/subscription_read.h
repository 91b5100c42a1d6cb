#pragma once

#include "app/models/server_profile.h"
#include "common/errors.h"

#include <QList>
#include <QString>
#include <utility>

namespace quorvel {

// Servers of a subscription that were left out for one reason.
struct SkippedServers {
    QString reason;  // source text, "{0}" standing for the count
    int count = 0;
    friend bool operator==(const SkippedServers&, const SkippedServers&) = default;
};

// The servers read from a subscription body and the ones left out, grouped
// by reason. A reader that reports nothing left out gives just its list.
struct SubscriptionRead {
    SubscriptionRead() = default;
    SubscriptionRead(QList<ServerProfile> list) : profiles(std::move(list)) {}  // NOLINT: implicit on purpose

    QList<ServerProfile> profiles;
    QList<SkippedServers> skipped;

    int skippedCount() const {
        int total = 0;
        for (const SkippedServers& group : skipped) total += group.count;
        return total;
    }
};

// No server of a subscription can be used; says why the others were left out.
class NoServersError : public FormatError {
public:
    NoServersError(QString message, QList<SkippedServers> skipped)
        : FormatError(std::move(message)), skipped_(std::move(skipped)) {}
    const QList<SkippedServers>& skipped() const noexcept { return skipped_; }

private:
    QList<SkippedServers> skipped_;
};

}  // namespace quorvel
