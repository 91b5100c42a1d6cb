#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QStringList>
#include <QTcpSocket>
#include <memory>

namespace quorvel::standin {

struct Dialed {
    std::unique_ptr<QTcpSocket> socket;  // connected stream to the destination (through the outbound)
    QByteArray initial;                  // bytes from the destination read during the handshake
    QString error;                       // empty on success
    QStringList chains;                  // real outbound first, then the groups around it
};

// Opens a TCP stream to host:port through the outbound with the given tag.
// "http" speaks HTTP CONNECT to its server (over TLS when "tls" is enabled,
// with Basic credentials when set), "socks" speaks SOCKS5, "block" refuses,
// "selector"/"urltest" use their default or first member, and every other
// type (direct and all proxy protocols the stand-in cannot speak) reaches the
// destination directly. QUORVEL_CORE_DIAL_MAP can redirect any dialled
// address ("198.51.100.20:443=127.0.0.1:8443,…").
QCoro::Task<Dialed> dialOutbound(const Json& config, QString tag, QString host, quint16 port);

// The outbound or endpoint object with this tag, or null.
const Json* findOutbound(const Json& config, const QString& tag);

}  // namespace quorvel::standin
