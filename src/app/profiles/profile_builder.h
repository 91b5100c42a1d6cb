#pragma once

#include "app/models/server_profile.h"
#include "app/models/subscription_read.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace quorvel {

// Largest subscription body, in bytes of UTF-8.
inline constexpr qint64 kSubscriptionLimit = 2097152;

// The server list of a subscription body: every record that the client can
// connect with, rebuilt from validated values in a fixed key order, the first
// of several profiles with the same id kept. Records of other types, with
// unsupported settings or with an access block that does not belong to the
// subscription's origin are skipped (readSubscription says why). submarine records need
// both flags. Throws FormatError "Подписка слишком большая." for a body over
// the limit and "В подписке нет корректных серверов поддерживаемых VPN." when
// nothing remains.
QList<ServerProfile> parseSubscription(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                       const std::optional<QUrl>& subscriptionUrl);

// parseSubscription that also says how many records were left out and
// why, grouped by reason (records that are no proxy, like "direct", and
// repeated profiles are not counted). With nothing left it throws
// NoServersError, which carries the same groups.
SubscriptionRead readSubscription(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                  const std::optional<QUrl>& subscriptionUrl);

// The stored server list read back the same way, without the body limit:
// stored profiles are larger than the links they came from, and what was
// saved is always restored.
QList<ServerProfile> parseStoredServers(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                        const std::optional<QUrl>& subscriptionUrl);

// The protocol identifiers the builder has a reader for, in the order of its
// table: the protocol table's own, one reader each.
QStringList profileReaderTypes();

// The AmneziaWG part of a record (private to the builder, open for tests):
// true when "local_address", "private_key", "peer_public_key" and
// "obfuscation" are valid; they are then added to the profile object in the
// order private_key, peer_public_key, local_address, obfuscation.
bool readAmneziaWG(const Json& record, Json& profile);

}  // namespace quorvel
