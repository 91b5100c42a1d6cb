#pragma once

#include "common/errors.h"
#include "common/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <cstring>
#include <string>
#include <memory>
#include <optional>

namespace quorvel {

// The protocol order: wherever a list of protocols is walked, it is walked
// in this order.
const QStringList& protocolOrder();
// Display name of a protocol identifier, "VPN" for an unknown one.
QString protocolDisplayName(const QString& type);
// "submarine-h2", written by earlier versions, reads as "submarine".
QString normalizeProtocol(const QString& protocol);
// True for "auto" and the identifiers of the protocol table.
bool isProtocolChoice(const QString& value);

// scheme "://" host, and ":port" only when it is not the scheme's default.
QString urlOrigin(const QUrl& url);

// The service's management block of a server that needs a lease.
struct ManagedAccess {
    QString origin;    // https origin of the issuing service
    QString deviceId;  // 32 lowercase hex digits
    QString nodeId;    // 32 lowercase hex digits
    QString token;     // deviceId "." 64 lowercase hex digits

    // None unless every rule holds (the origin must equal the
    // subscription's origin).
    static std::optional<ManagedAccess> parse(const Json& value, const std::optional<QUrl>& subscriptionUrl);
    Json toJson() const;
    friend bool operator==(const ManagedAccess&, const ManagedAccess&) = default;
};

// What a stored record shows without being parsed again: read from the
// stored list in one pass (stored_servers.h).
struct StoredFields {
    QString type;
    std::optional<QString> tag;
    QString server;
    QString transport;  // the transport's type, empty without one
};

// One way to reach one server: one protocol with its parameters. Immutable;
// copies share the same data. A profile keeps its parameters as the compact
// text of its stored form (a few hundred bytes) and the few values the lists
// show; the JSON object is made again when a connection needs it.
class ServerProfile {
public:
    explicit ServerProfile(Json outbound, std::optional<ManagedAccess> access = std::nullopt);
    // A record of a stored list whose text this build wrote and checked:
    // `storageText` is its compact stored form, `fields` its values.
    static ServerProfile fromStorage(std::string storageText, const StoredFields& fields,
                                     std::optional<ManagedAccess> access);

    // The core's outbound object (without the management block).
    Json outbound() const;
    const std::optional<ManagedAccess>& access() const { return d_->access; }

    QString protocolType() const { return d_->type; }
    QString protocol() const { return d_->label; }
    QString host() const { return d_->host; }
    QString name() const { return d_->name; }
    QString id() const;
    QString serverKey() const;
    // The raw digests behind serverKey() and a key's text read back: lists
    // of tens of thousands are grouped and looked up by them.
    using Digest = std::array<char, 32>;
    const Digest& serverKeyDigest() const;
    const Digest& idDigest() const;
    static std::optional<Digest> digestOfKey(const QString& key);
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept {
            std::size_t h = 0;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    bool requiresActivation() const;
    // Traffic to the server is not encrypted: VLESS without TLS (it has no
    // encryption of its own), VMess without TLS with its own encryption
    // off, SOCKS, and HTTP without TLS.
    bool unencrypted() const;
    // The stored form: the outbound with the management block as "_quorvel".
    Json toStorage() const;
    // Its compact text, as compactJson(toStorage()) gives it.
    const std::string& storageText() const { return d_->text; }

    friend bool operator==(const ServerProfile& a, const ServerProfile& b) {
        return a.d_ == b.d_ || (a.d_->text == b.d_->text && a.d_->access == b.d_->access);
    }

private:
    struct Data {
        std::string text;
        QString type;   // shared with every other profile of the type
        QString label;  // shared likewise
        QString host;
        QString name;
        std::optional<ManagedAccess> access;
        // Digests, raw; the identity is worked out on first use for a
        // stored record. Lists of tens of thousands of servers are grouped
        // and searched by them on every change.
        mutable std::array<char, 32> id{};
        mutable std::array<char, 32> key{};
        mutable bool hasId = false;
        mutable bool hasKey = false;
        mutable std::optional<bool> unencrypted;
    };
    explicit ServerProfile(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
    std::shared_ptr<const Data> d_;
};

// All profiles of one server of one issuer.
struct ServerGroup {
    QList<ServerProfile> profiles;

    static QList<ServerGroup> fromProfiles(const QList<ServerProfile>& profiles);
    QString key() const { return profiles.first().serverKey(); }
    QStringList protocols() const;
    QList<ServerProfile> candidates(const std::optional<QString>& last, const QString& choice,
                                    const std::optional<QString>& skip = std::nullopt) const;
};

enum class VpnPhase { disconnected, connecting, connected, disconnecting, failed };
QString vpnPhaseName(VpnPhase phase);

// A state report of the engine.
struct VpnUpdate {
    VpnPhase phase = VpnPhase::disconnected;
    std::optional<QString> message;
    qint64 download = 0;
    qint64 upload = 0;
    qint64 downloadTotal = 0;
    qint64 uploadTotal = 0;
    std::optional<qint64> delay;
    bool recoverable = false;

    static VpnUpdate disconnected() { return {}; }
    static VpnUpdate withPhase(VpnPhase phase) {
        VpnUpdate u;
        u.phase = phase;
        return u;
    }
    static VpnUpdate disconnecting() { return withPhase(VpnPhase::disconnecting); }
    static VpnUpdate connecting() { return withPhase(VpnPhase::connecting); }
    friend bool operator==(const VpnUpdate&, const VpnUpdate&) = default;
};

// A failed start of the tunnel. VPN-09 and VPN-10 let "auto" try the next
// protocol of the server.
class VpnFailure : public Error {
public:
    using Error::Error;
    bool allowsFallback() const;
};

enum class RoutingMode { automatic, manual, full };
QString routingModeName(RoutingMode mode);
std::optional<RoutingMode> routingModeFromName(const QString& name);

// A byte count for display: "512 B", "1.5 KB", "2048.0 TB".
QString bytes(double count);

}  // namespace quorvel
