/*
 * Checks local rule-set files in a binary and a JSON form and returns the first problem as text,
 * where an empty text means none was found. The binary path tests the header, inflates everything
 * after it into memory and passes the result to checkBinaryRuleSetBody(). The source path parses
 * the JSON and looks at the version and at the type of "rules". The content of the rules is not
 * examined beyond the type byte of the first binary rule.
 */
#include "core/rule_set_file.h"

#include "common/json.h"

#include <QFile>
#include <QFileInfo>
#include <zlib.h>

namespace quorvel::standin {

namespace {

// Upper bound for the version in both the binary and the source form.
constexpr int kNewestVersion = 4;
constexpr qsizetype kMaxBody = 256 * 1024 * 1024;

// Meant for use after a failed open: it looks at the path again to find the cause, and whatever is
// neither missing nor a directory is reported as denied permission.
QString openError(const QString& path, const QFile& file) {
    if (!QFileInfo::exists(path)) return QStringLiteral("open %1: no such file or directory").arg(path);
    if (QFileInfo(path).isDir()) return QStringLiteral("read %1: is a directory").arg(path);
    Q_UNUSED(file);
    return QStringLiteral("open %1: permission denied").arg(path);
}

// Inflates one zlib stream; the text of the problem, or empty.
QString inflateZlib(const QByteArray& input, QByteArray& output) {
    if (input.size() < 2) return QStringLiteral("unexpected EOF");
    const auto cmf = static_cast<unsigned char>(input[0]);
    const auto flg = static_cast<unsigned char>(input[1]);
    // The low four bits must be 8, which is deflate, and both bytes read as one big-endian number
    // must divide by 31: 0x78 0x9c is 30876, or 31 * 996. Testing this first keeps header errors
    // apart from corrupt data.
    if ((cmf & 0x0f) != 8 || ((cmf << 8) | flg) % 31 != 0) return QStringLiteral("zlib: invalid header");
    // This bit announces a preset dictionary, and there is none to supply.
    if (flg & 0x20) return QStringLiteral("zlib: invalid dictionary");
    // Zeroed fields make zlib use its own allocator.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return QStringLiteral("zlib: cannot start");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = static_cast<uInt>(input.size());
    QString problem;
    char chunk[65536];
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // Appended before the return code is examined, because the call that reports the end can
        // also deliver the last bytes.
        output.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
        if (rc == Z_STREAM_END) break;
        // Tested after appending, so the output can pass the limit by at most one chunk before the
        // loop stops.
        if (output.size() > kMaxBody) {
            problem = QStringLiteral("rule-set body too large");
            break;
        }
        if (rc == Z_DATA_ERROR) {
            // zlib words a failed checksum as "incorrect data check"; other messages mean that the
            // deflate data itself is broken.
            problem = QString::fromLatin1(stream.msg && QByteArray(stream.msg).contains("check") ? "zlib: invalid checksum"
                                                                                               : "flate: corrupt input");
            break;
        }
        // With all input used and room left in the chunk, no more output can come, so the stream
        // was cut short. A full chunk is excluded because zlib may still hold output for the next
        // round.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
            problem = QStringLiteral("unexpected EOF");
            break;
        }
        if (rc != Z_OK) {
            problem = QStringLiteral("flate: corrupt input");
            break;
        }
    }
    // Errors leave the loop by break instead of returning, so that zlib's state is released here.
    inflateEnd(&stream);
    return problem;
}

// Each byte carries seven bits, lowest group first, and its top bit says that more follow: 0x96
// 0x01 gives 22 + 128 = 150. Fails when the data ends early or the tenth byte still asks for
// another.
bool readUvarint(const QByteArray& data, qsizetype& pos, quint64& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) return false;
        const auto b = static_cast<unsigned char>(data[pos++]);
        value |= quint64(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace

QString checkBinaryRuleSetBody(const QByteArray& body, int version) {
    Q_UNUSED(version);
    qsizetype pos = 0;
    quint64 count = 0;
    if (!readUvarint(body, pos, count)) return QStringLiteral("read rule count: unexpected EOF");
    // A count of zero needs no further bytes; otherwise the type byte of the first rule must
    // follow.
    if (count > 0 && pos >= body.size()) return QStringLiteral("read rule[0]: unexpected EOF");
    if (count > 0) {
        const auto type = static_cast<unsigned char>(body[pos]);
        if (type > 1) return QStringLiteral("read rule[0]: unknown rule type: %1").arg(type);
    }
    return {};
}

QString checkBinaryRuleSetFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return openError(path, file);
    const QByteArray data = file.readAll();
    // The length test also makes the read of the version byte at index 3 valid.
    if (data.size() < 4 || !data.startsWith("SRS")) return QStringLiteral("invalid sing-box rule-set file");
    const int version = static_cast<unsigned char>(data[3]);
    if (version > kNewestVersion) return QStringLiteral("unsupported version: %1").arg(version);
    QByteArray body;
    if (QString problem = inflateZlib(data.mid(4), body); !problem.isEmpty()) return problem;
    return checkBinaryRuleSetBody(body, version);
}

QString checkSourceRuleSetFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return openError(path, file);
    const auto doc = tryParseJson(file.readAll());
    if (!doc || !doc->is_object()) return QStringLiteral("decode rule-set %1: invalid JSON").arg(path);
    const auto version = doc->find("version");
    // The type test has to come before get(), which would throw on a string.
    if (version == doc->end() || !version->is_number_integer() || version->get<long long>() < 1 ||
        version->get<long long>() > kNewestVersion)
        return QStringLiteral("decode rule-set %1: unknown rule-set version").arg(path);
    const auto rules = doc->find("rules");
    // A missing "rules" is accepted; only a value of another type is a problem.
    if (rules != doc->end() && !rules->is_array()) return QStringLiteral("decode rule-set %1: rules: json: cannot unmarshal %2 into Go value of type []option.HeadlessRule").arg(path, QString::fromStdString(rules->type_name()));
    return {};
}

}  // namespace quorvel::standin
