/*
 * Reads loosely typed JSON values and keeps one outbound object together with the fields looked up
 * from it. The keyed readers find a member and hand it to the value reader, so a missing key and
 * an unreadable value both end as none and callers need one test. fromJson fills a Data record
 * through these readers and then freezes it behind a shared pointer to const, which is why withTag
 * has to build a new record. Equality and hashing use the name, the link and the compact JSON
 * text; type, tag, server and port follow from the JSON and are left out.
 */
#include "singbox/outbound.h"

#include "common/errors.h"
#include "singbox/text_numbers.h"

#include <QHashFunctions>
#include <cmath>
#include <limits>

namespace quorvel {

using singbox_internal::readWholeNumber;

namespace {

// The result points into `object`, so it must not be used after that value is changed or
// destroyed.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Text form of a number or boolean (integers in decimal, reals as the JSON
// writer prints them).
QString scalarText(const Json& value) { return toQ(value.dump()); }

std::optional<qint64> truncated(double value) {
    // NaN and the infinities go first, because converting them to an integer is undefined.
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The two bounds differ on purpose: -2^63 is itself a valid qint64, while 2^63 is one past the
    // largest.
    if (whole >= limit || whole < -limit) return std::nullopt;
    return qint64(whole);
}

std::optional<qint64> intFromText(QStringView text) {
    text = text.trimmed();
    if (const auto whole = readWholeNumber(text)) return whole;
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    const double real = text.toDouble(&ok);
    if (!ok) return std::nullopt;
    return truncated(real);
}

// An unknown word gives none and not false, so a caller can still try another key or apply its own
// default.
std::optional<bool> boolFromText(QStringView text) {
    const QString word = text.trimmed().toString().toLower();
    if (word == u"true" || word == u"1" || word == u"yes" || word == u"on") return true;
    if (word == u"false" || word == u"0" || word == u"no" || word == u"off") return false;
    return std::nullopt;
}

}  // namespace

// A blank text counts as absent, so callers can treat "" like a missing key. Null, lists and
// objects give none as well.
std::optional<QString> readString(const Json& value) {
    if (value.is_string()) {
        QString text = toQ(value.get_ref<const std::string&>()).trimmed();
        if (text.isEmpty()) return std::nullopt;
        return text;
    }
    if (value.is_number() || value.is_boolean()) return scalarText(value);
    return std::nullopt;
}

std::optional<QString> readString(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? readString(*v) : std::nullopt;
}

std::optional<qint64> readInt(const Json& value) {
    // The unsigned test has to come first, since is_number_integer is also true for unsigned
    // values. Without it a number above the signed maximum would reach get<std::int64_t> and wrap
    // to a negative one.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return truncated(value.get<double>());
    if (value.is_string()) return intFromText(toQ(value.get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<qint64> readInt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? readInt(*v) : std::nullopt;
}

std::optional<qint64> readInt(const std::optional<QString>& text) {
    return text ? intFromText(*text) : std::nullopt;
}

std::optional<bool> readBool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Comparing as JSON handles signed and unsigned integers alike, with no conversion that could
    // lose range.
    if (value.is_number()) return !(value == 0);
    if (value.is_string()) return boolFromText(toQ(value.get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<bool> readBool(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? readBool(*v) : std::nullopt;
}

std::optional<bool> readBool(const std::optional<QString>& text) {
    return text ? boolFromText(*text) : std::nullopt;
}

QStringList readStringList(const Json& value) {
    QStringList out;
    if (value.is_string()) {
        const QString text = toQ(value.get_ref<const std::string&>()).trimmed();
        if (!text.isEmpty()) out.append(text);
        return out;
    }
    if (!value.is_array()) return out;
    // Order and duplicates are kept. Nested lists, objects and nulls inside the list are skipped
    // without an error.
    for (const Json& item : value) {
        if (item.is_string()) {
            const QString text = toQ(item.get_ref<const std::string&>()).trimmed();
            if (!text.isEmpty()) out.append(text);
        } else if (item.is_number() || item.is_boolean()) {
            out.append(scalarText(item));
        }
    }
    return out;
}

Json deepCopy(const Json& value) { return value; }

Json deepCopyMap(const Json& value) { return value.is_object() ? value : Json::object(); }

// The comparison is case-sensitive and expects the type as fromJson stores it, already trimmed.
bool isProxyType(const QString& type) {
    return type != u"direct" && type != u"block" && type != u"dns" && type != u"selector" && type != u"urltest";
}

SingBoxOutbound SingBoxOutbound::fromJson(const Json& json, const std::optional<QString>& name,
                                          const std::optional<QString>& link) {
    // The copy leaves the caller's object untouched; the other overload takes its argument over.
    return fromJson(deepCopy(json), name, link);
}

SingBoxOutbound SingBoxOutbound::fromJson(Json&& json, const std::optional<QString>& name,
                                          const std::optional<QString>& link) {
    auto d = std::make_shared<Data>();
    // The argument is moved before it is checked, so a caller that catches the error below no
    // longer has its contents.
    d->json = std::move(json);
    Json& object = d->json;
    // A value that is not an object has no readable type either and is refused here, so the later
    // assignment to the "tag" key works on a real object.
    const auto type = readString(object, "type");
    if (!type) throw InvalidArgumentError(QStringLiteral("json"), QStringLiteral("Outbound object has no \"type\""));
    d->type = *type;
    // The object carries the tag as read (trimmed, numbers as text), so that
    // both always agree.
    d->tag = readString(object, "tag").value_or(*type);
    object["tag"] = toStd(d->tag);
    d->server = readString(object, "server");
    d->serverPort = readInt(object, "server_port");
    // Objects such as the WireGuard ones keep their endpoint in the peer list. The port is
    // replaced together with the host, even by none, so that both come from the same peer.
    if (!d->server) {
        const Json* peers = member(object, "peers");
        if (peers && peers->is_array() && !peers->empty() && peers->front().is_object()) {
            const Json& peer = peers->front();
            d->server = readString(peer, "address");
            d->serverPort = readInt(peer, "port");
        }
    }
    // With a port list the start of the first entry stands for the port: "20000:30000" gives
    // 20000. `cut` begins at the full length, so an entry without a separator, such as "443", is
    // read whole.
    if (!d->serverPort) {
        if (const Json* ports = member(object, "server_ports")) {
            const QStringList list = readStringList(*ports);
            if (!list.isEmpty()) {
                const QString& first = list.front();
                qsizetype cut = first.size();
                for (qsizetype i = 0; i < first.size(); ++i) {
                    if (first[i] == u':' || first[i] == u'-') {
                        cut = i;
                        break;
                    }
                }
                d->serverPort = readWholeNumber(QStringView(first).left(cut));
            }
        }
    }
    d->name = name;
    d->link = link;
    return SingBoxOutbound(std::move(d));
}

QString SingBoxOutbound::toJson() const { return compactJsonText(d_->json); }

SingBoxOutbound SingBoxOutbound::withTag(const QString& tag) const {
    // The shared record may be in use by other copies, so the change is made on a full copy of it.
    // The tag is stored as given, without trimming.
    auto d = std::make_shared<Data>(*d_);
    d->json["tag"] = toStd(tag);
    d->tag = tag;
    return SingBoxOutbound(std::move(d));
}

QString SingBoxOutbound::toString() const {
    QString text = QStringLiteral("SingBoxOutbound(type: ") + d_->type + QStringLiteral(", tag: ") + d_->tag;
    if (d_->server) {
        text += QStringLiteral(", server: ");
        // A colon in the host means an IPv6 address, which needs brackets to keep it apart from
        // the port.
        if (d_->server->contains(u':')) text += u'[' + *d_->server + u']';
        else text += *d_->server;
        if (d_->serverPort) text += u':' + QString::number(*d_->serverPort);
    }
    text += u')';
    return text;
}

bool operator==(const SingBoxOutbound& a, const SingBoxOutbound& b) {
    // Copies share one record, and this test spares them the writing of both JSON texts. Otherwise
    // the texts are compared, so equal content with another key order counts as different.
    if (a.d_ == b.d_) return true;
    return a.name() == b.name() && a.link() == b.link() && compactJson(a.json()) == compactJson(b.json());
}

size_t qHash(const SingBoxOutbound& outbound, size_t seed) {
    QtPrivate::QHashCombine combine;
    // The hash must draw on the same fields as operator==. The has_value flags keep an absent name
    // or link apart from an empty one, which value_or alone would merge.
    seed = combine(seed, outbound.name().value_or(QString()));
    seed = combine(seed, outbound.name().has_value());
    seed = combine(seed, outbound.link().value_or(QString()));
    seed = combine(seed, outbound.link().has_value());
    seed = combine(seed, QByteArray::fromStdString(compactJson(outbound.json())));
    return seed;
}

}  // namespace quorvel
