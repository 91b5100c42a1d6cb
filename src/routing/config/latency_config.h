#pragma once

#include "common/json.h"

#include <QList>
#include <QString>

namespace quorvel {

// The tag of the n-th server in a latency check's document: "t0", "t1", …
// (safe in a control API path whatever the servers are called).
QString latencyTag(qsizetype index);

// The document of a latency check's own core, which runs as the user next to
// (never instead of) the tunnel: no inbounds and no TUN, one outbound or
// endpoint per given profile outbound under latencyTag(index), "direct" as the
// final outbound, the control API on 127.0.0.1 at the port with the secret,
// and warnings only in the log.
Json latencyConfig(const QList<Json>& outbounds, int apiPort, const QString& apiSecret);

}  // namespace quorvel
