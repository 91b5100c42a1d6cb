#pragma once

#include "singbox/outbound.h"
#include "singbox/share_link.h"

#include <QList>
#include <QString>
#include <QStringView>

namespace quorvel {

// One piece of a subscription body that gave no record, for diagnostics.
struct SkippedEntry {
    qsizetype beforeRecord = 0;  // the number of records read before it
    QString item;                // the line or JSON element (shortened when long)
    QString reason;              // the parser's message or a short English note
    LinkFault fault = LinkFault::malformed;
};

// Reads a subscription body in any accepted form (a JSON list, a core-form
// document with "outbounds"/"endpoints", a SIP008 document, one outbound
// object, Base64 of those, plain share links one a line, Base64 lines and
// blocks) into records with unique tags, in body order. Never raises for
// malformed content: what cannot be read is skipped (and listed in
// `skipped` when given).
QList<SingBoxOutbound> parseSubscriptionContent(QStringView body, QList<SkippedEntry>* skipped = nullptr);

// A WireGuard object with its peer at the top level ("server",
// "peer_public_key", ...) in the current form with a "peers" list; any other
// object unchanged.
Json convertLegacyWireGuard(const Json& object);

}  // namespace quorvel
