#include "app/vault/parted_storage.h"

#include "common/crypto.h"
#include "common/json.h"

namespace quorvel {

namespace {
// The manifest's marker member: no stored document has it.
constexpr const char* kMarker = "quorvelParts";
}  // namespace

PartedStorage::PartedStorage(ProtectedStorage* inner, qsizetype partBytes)
    : inner_(inner), partBytes_(std::max<qsizetype>(partBytes, 4)) {}

QString PartedStorage::partKey(const QString& key, qint64 generation, qsizetype part) {
    return key + QLatin1Char('.') + QString::number(generation) + QLatin1Char('.') + QString::number(part);
}

std::optional<PartedStorage::Manifest> PartedStorage::manifestOf(const QString& text) {
    if (!text.startsWith(QLatin1String("{\"quorvelParts\":"))) return std::nullopt;
    const auto doc = tryParseJson(text.toUtf8());
    if (!doc || !doc->is_object() || doc->value(kMarker, Json()) != Json(1)) return std::nullopt;
    Manifest m;
    const Json& d = *doc;
    const auto number = [&](const char* name) -> std::optional<qint64> {
        const auto it = d.find(name);
        if (it == d.end() || !it->is_number_integer() || it->get<qint64>() < 0) return std::nullopt;
        return it->get<qint64>();
    };
    const auto generation = number("generation");
    const auto parts = number("parts");
    const auto length = number("length");
    const auto digest = d.find("sha256");
    if (!generation || !parts || !length || digest == d.end() || !isLowerHex(jsonText(*digest), 64)) return std::nullopt;
    m.generation = *generation;
    m.parts = qsizetype(*parts);
    m.length = qsizetype(*length);
    m.digest = jsonText(*digest);
    return m;
}

QCoro::Task<std::optional<PartedStorage::Manifest>> PartedStorage::storedManifest(const QString& key) {
    const auto stored = co_await inner_->read(key);
    co_return stored ? manifestOf(*stored) : std::nullopt;
}

QCoro::Task<std::optional<QString>> PartedStorage::read(QString key) {
    const auto stored = co_await inner_->read(key);
    if (!stored) co_return std::nullopt;
    const auto manifest = manifestOf(*stored);
    if (!manifest) {
        if (stored->startsWith(QLatin1String("{\"quorvelParts\":")))
            throw StorageError(QStringLiteral("The stored value's manifest is damaged"));
        co_return stored;  // a value written whole
    }
    QByteArray text;
    text.reserve(manifest->length);
    for (qsizetype n = 0; n < manifest->parts; ++n) {
        const auto part = co_await inner_->read(partKey(key, manifest->generation, n));
        if (!part) throw StorageError(QStringLiteral("A part of the stored value is missing"));
        text += part->toUtf8();
        if (text.size() > manifest->length) break;
    }
    if (text.size() != manifest->length || sha256Hex(text) != manifest->digest)
        throw StorageError(QStringLiteral("The stored value's parts do not match its manifest"));
    co_return QString::fromUtf8(text);
}

QCoro::Task<void> PartedStorage::write(QString key, QString value) {
    std::optional<Manifest> previous;
    try {
        previous = co_await storedManifest(key);
    } catch (const StorageError&) {
        // An unreadable old value does not stop the new one; its parts, if
        // any, stay behind.
    }
    const QByteArray bytes = value.toUtf8();
    if (bytes.size() <= partBytes_ && !value.startsWith(QLatin1String("{\"quorvelParts\":"))) {
        co_await inner_->write(key, value);
    } else {
        Manifest next;
        next.generation = previous ? previous->generation + 1 : 1;
        next.length = bytes.size();
        next.digest = sha256Hex(bytes);
        qsizetype start = 0;
        while (start < bytes.size()) {
            qsizetype end = std::min(bytes.size(), start + partBytes_);
            // Never between the bytes of one character.
            while (end < bytes.size() && end > start + 1 && (uchar(bytes[end]) & 0xC0) == 0x80) --end;
            co_await inner_->write(partKey(key, next.generation, next.parts), QString::fromUtf8(bytes.mid(start, end - start)));
            ++next.parts;
            start = end;
        }
        Json manifest = Json::object();
        manifest[kMarker] = 1;
        manifest["generation"] = next.generation;
        manifest["parts"] = next.parts;
        manifest["length"] = next.length;
        manifest["sha256"] = toStd(next.digest);
        co_await inner_->write(key, compactJsonText(manifest));
    }
    if (previous) co_await removeParts(key, *previous);
}

QCoro::Task<void> PartedStorage::remove(QString key) {
    std::optional<Manifest> previous;
    try {
        previous = co_await storedManifest(key);
    } catch (const StorageError&) {
    }
    co_await inner_->remove(key);
    if (previous) co_await removeParts(key, *previous);
}

QCoro::Task<void> PartedStorage::removeParts(QString key, Manifest manifest) {
    // Left-over parts only take room: a failure to remove one is not the
    // write's failure.
    for (qsizetype n = 0; n < manifest.parts; ++n) {
        try {
            co_await inner_->remove(partKey(key, manifest.generation, n));
        } catch (const StorageError&) {
        }
    }
}

}  // namespace quorvel
