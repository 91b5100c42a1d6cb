#include "app/vault/parted_storage.h"

#include "common/crypto.h"
#include "common/json.h"

#include <QDateTime>
#include <QSet>
#include <array>

namespace quorvel {

namespace {
// The manifest's marker member: no stored document has it. Its value is the
// layout.
constexpr const char* kMarker = "quorvelParts";
// Hex digits of a part's name taken from its digest (128 bits).
constexpr qsizetype kNameDigits = 32;

bool startsLikeManifest(const QString& text) { return text.startsWith(QLatin1String("{\"quorvelParts\":")); }

bool continuationByte(char byte) { return (uchar(byte) & 0xC0) == 0x80; }

// One pseudo-random 64-bit value per byte value for the rolling hash; fixed,
// so that the same text is always cut in the same places.
const std::array<quint64, 256>& gearTable() {
    static const std::array<quint64, 256> table = [] {
        std::array<quint64, 256> values{};
        quint64 state = 0x5155'4f52'5645'4c31ULL;
        for (quint64& value : values) {
            // splitmix64
            quint64 z = (state += 0x9E37'79B9'7F4A'7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
            value = z ^ (z >> 31);
        }
        return values;
    }();
    return table;
}

QString partName(const QString& key, QByteArrayView part) {
    return key + QLatin1Char('.') + digestHex({std::string_view(part.data(), size_t(part.size()))}).left(kNameDigits);
}

struct Layout {
    QStringList chunks;  // index chunks
    QStringList parts;   // parts in order
};
}  // namespace

PartedStorage::PartedStorage(ProtectedStorage* inner, qsizetype partBytes)
    : inner_(inner), partBytes_(std::max<qsizetype>(partBytes, 4)) {}

QString PartedStorage::partKey(const QString& key, qint64 generation, qsizetype part) {
    return key + QLatin1Char('.') + QString::number(generation) + QLatin1Char('.') + QString::number(part);
}

QList<qsizetype> PartedStorage::cutPoints(const QByteArray& bytes, qsizetype partBytes) {
    partBytes = std::max<qsizetype>(partBytes, 4);
    // Parts of at least half the limit; past that a cut comes where the hash
    // of the last 64 bytes has its top `bits` bits clear, about every quarter
    // of the limit, so parts average some three quarters of it.
    const qsizetype least = partBytes / 2;
    int bits = 1;
    while ((qsizetype(1) << (bits + 1)) <= partBytes / 4) ++bits;
    const auto& gear = gearTable();
    const qsizetype size = bytes.size();
    QList<qsizetype> ends;
    ends.reserve(size / (partBytes / 2) + 1);
    qsizetype start = 0;
    while (start < size) {
        if (size - start <= partBytes) {
            ends.append(size);
            break;
        }
        qsizetype cut = -1;
        quint64 hash = 0;
        const qsizetype limit = start + partBytes;
        for (qsizetype i = start; i < limit; ++i) {
            hash = (hash << 1) + gear[uchar(bytes[i])];
            const qsizetype end = i + 1;
            if (end - start >= least && (hash >> (64 - bits)) == 0 && !continuationByte(bytes[end])) {
                cut = end;
                break;
            }
        }
        if (cut < 0) {
            // No cut in reach: the longest part that ends between characters.
            cut = limit;
            while (cut > start + 1 && continuationByte(bytes[cut])) --cut;
        }
        ends.append(cut);
        start = cut;
    }
    return ends;
}

std::optional<PartedStorage::Manifest> PartedStorage::manifestOf(const QString& text) {
    if (!startsLikeManifest(text)) return std::nullopt;
    const auto doc = tryParseJson(text.toUtf8());
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& d = *doc;
    const auto number = [&](const char* name) -> std::optional<qint64> {
        const auto it = d.find(name);
        if (it == d.end() || !it->is_number_integer() || it->get<qint64>() < 0) return std::nullopt;
        return it->get<qint64>();
    };
    Manifest m;
    const auto layout = number(kMarker);
    if (!layout || (*layout != 1 && *layout != 2)) return std::nullopt;
    m.layout = int(*layout);
    const auto generation = number("generation");
    const auto parts = number("parts");
    const auto length = number("length");
    const auto digest = d.find("sha256");
    if (!generation || !parts || !length || digest == d.end() || !isLowerHex(jsonText(*digest), 64)) return std::nullopt;
    if (m.layout == 2) {
        const auto chunks = number("index");
        if (!chunks) return std::nullopt;
        m.chunks = qsizetype(*chunks);
    }
    m.generation = *generation;
    m.parts = qsizetype(*parts);
    m.length = qsizetype(*length);
    m.digest = jsonText(*digest);
    return m;
}

QCoro::Task<QStringList> PartedStorage::indexOf(QString key, Manifest manifest) {
    QStringList names;
    if (manifest.layout == 1) {
        for (qsizetype n = 0; n < manifest.parts; ++n) names.append(partKey(key, manifest.generation, n));
        co_return names;
    }
    QString index;
    for (qsizetype n = 0; n < manifest.chunks; ++n) {
        const auto chunk = co_await inner_->read(partKey(key, manifest.generation, n));
        if (!chunk) throw StorageError(QStringLiteral("A part of the stored value's index is missing"));
        index += *chunk;
        if (index.size() > manifest.parts * kNameDigits) break;
    }
    if (index.size() != manifest.parts * kNameDigits)
        throw StorageError(QStringLiteral("The stored value's index does not match its manifest"));
    names.reserve(manifest.parts);
    for (qsizetype n = 0; n < manifest.parts; ++n) {
        const QString digest = index.mid(n * kNameDigits, kNameDigits);
        if (!isLowerHex(digest, int(kNameDigits))) throw StorageError(QStringLiteral("The stored value's index is damaged"));
        names.append(key + QLatin1Char('.') + digest);
    }
    co_return names;
}

QCoro::Task<std::optional<QString>> PartedStorage::read(QString key) {
    const auto turn = co_await chain_.turn();
    co_return co_await readNow(std::move(key));
}

QCoro::Task<void> PartedStorage::write(QString key, QString value) {
    const auto turn = co_await chain_.turn();
    co_await writeNow(std::move(key), std::move(value));
}

QCoro::Task<std::optional<QString>> PartedStorage::readNow(QString key) {
    const auto stored = co_await inner_->read(key);
    if (!stored) co_return std::nullopt;
    const auto manifest = manifestOf(*stored);
    if (!manifest) {
        if (startsLikeManifest(*stored)) throw StorageError(QStringLiteral("The stored value's manifest is damaged"));
        co_return stored;  // a value written whole
    }
    const QStringList names = co_await indexOf(key, *manifest);
    QByteArray text;
    text.reserve(manifest->length);
    for (const QString& name : names) {
        const auto part = co_await inner_->read(name);
        if (!part) throw StorageError(QStringLiteral("A part of the stored value is missing"));
        text += part->toUtf8();
        if (text.size() > manifest->length) break;
    }
    if (text.size() != manifest->length || sha256Hex(text) != manifest->digest)
        throw StorageError(QStringLiteral("The stored value's parts do not match its manifest"));
    co_return QString::fromUtf8(text);
}

QCoro::Task<void> PartedStorage::writeNow(QString key, QString value) {
    // A failed read of the manifest fails the write: a new value written
    // without knowing which generation and parts are live could overwrite
    // them.
    const auto stored = co_await inner_->read(key);
    const std::optional<Manifest> previous = stored ? manifestOf(*stored) : std::nullopt;
    Layout old;
    if (previous) {
        if (previous->layout == 2)
            for (qsizetype n = 0; n < previous->chunks; ++n) old.chunks.append(partKey(key, previous->generation, n));
        try {
            old.parts = co_await indexOf(key, *previous);
        } catch (const StorageError&) {
            // The old value is unreadable already: its parts cannot be
            // told, and stay behind.
        }
    }

    const QByteArray bytes = value.toUtf8();
    QSet<QString> kept;
    if (bytes.size() <= partBytes_ && !startsLikeManifest(value)) {
        co_await inner_->write(key, value);
    } else {
        qint64 generation = 1;
        if (previous) generation = previous->generation + 1;
        else if (stored && startsLikeManifest(*stored))
            // A damaged manifest names no generation that can be read; one
            // from the clock is none that an earlier write used.
            generation = QDateTime::currentMSecsSinceEpoch();
        const QSet<QString> present(old.parts.cbegin(), old.parts.cend());
        QString index;
        qsizetype parts = 0;
        qsizetype start = 0;
        for (const qsizetype end : cutPoints(bytes, partBytes_)) {
            const QByteArrayView part(bytes.constData() + start, end - start);
            const QString name = partName(key, part);
            index += name.right(kNameDigits);
            ++parts;
            // A name is its content: a part stored already is that part.
            if (!present.contains(name) && !kept.contains(name))
                co_await inner_->write(name, QString::fromUtf8(part.data(), part.size()));
            kept.insert(name);
            start = end;
        }
        // The index is ASCII: a chunk of partBytes characters is as many bytes.
        qsizetype chunks = 0;
        for (qsizetype at = 0; at < index.size(); at += partBytes_)
            co_await inner_->write(partKey(key, generation, chunks++), index.mid(at, partBytes_));
        Json manifest = Json::object();
        manifest[kMarker] = 2;
        manifest["generation"] = generation;
        manifest["index"] = chunks;
        manifest["parts"] = parts;
        manifest["length"] = bytes.size();
        manifest["sha256"] = toStd(sha256Hex(bytes));
        co_await inner_->write(key, compactJsonText(manifest));
    }
    QStringList unused = old.chunks;
    for (const QString& name : old.parts)
        if (!kept.contains(name)) unused.append(name);
    co_await removeQuietly(unused);
}

QCoro::Task<void> PartedStorage::remove(QString key) {
    const auto turn = co_await chain_.turn();
    QStringList unused;
    try {
        const auto stored = co_await inner_->read(key);
        if (const auto previous = stored ? manifestOf(*stored) : std::nullopt) {
            if (previous->layout == 2)
                for (qsizetype n = 0; n < previous->chunks; ++n) unused.append(partKey(key, previous->generation, n));
            unused += co_await indexOf(key, *previous);
        }
    } catch (const StorageError&) {
        // What cannot be read stays behind; the entry itself goes.
    }
    co_await inner_->remove(key);
    co_await removeQuietly(unused);
}

QCoro::Task<void> PartedStorage::removeQuietly(QStringList keys) {
    // Left-over parts only take room: a failure to remove one is not the
    // write's failure.
    for (const QString& name : keys) {
        try {
            co_await inner_->remove(name);
        } catch (const StorageError&) {
        }
    }
}

}  // namespace quorvel
