/*
 * Turns a data folder into binary rule sets and a manifest whose SHA-256 is the pin.
 * writeRoutingFolder drives the work: it reads the country list, verifies and parses the address
 * data, groups it by country, then writes the network files and after them the site files. Each
 * file's digest is collected on the way and the manifest is written last, so it is only produced
 * once every file it lists has been written. Malformed input ends the run with a SourceError,
 * which can leave files already written in place.
 */
#include "asset_sources.h"

#include "common/crypto.h"
#include "common/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace quorvel::rulesets {

namespace {

std::string str(const QString& s) { return s.toStdString(); }

QByteArray readPlainFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw SourceError("cannot read " + str(path));
    return file.readAll();
}

QByteArray readXzFile(const QString& path) {
    // The deleter frees the reader on the throwing paths too. Entries handed out by
    // archive_read_next_header belong to the reader, so the entry below is not freed separately.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_xz(a.get());
    // The raw format presents the decompressed stream as a single unnamed entry, since a plain .xz
    // file holds no archive. Its header still has to be read before the data.
    archive_read_support_format_raw(a.get());
    const QByteArray name = QFile::encodeName(path);
    archive_entry* entry = nullptr;
    if (archive_read_open_filename(a.get(), name.constData(), 1 << 16) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        throw SourceError("cannot read " + str(path) + ": " + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
    }
    QByteArray out;
    char chunk[1 << 16];
    while (true) {
        // Zero is the end of the data and a negative count is an error, so a file damaged midway
        // throws instead of returning the part read so far.
        const la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
        if (n < 0) throw SourceError("damaged " + str(path) + ": " + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
        if (n == 0) break;
        out.append(chunk, qsizetype(n));
    }
    return out;
}

// Lines of a text file without their line ends.
QList<QByteArrayView> lines(const QByteArray& text) {
    // The views point into the caller's text, which must outlive them. Blank lines are kept, as
    // parseCountryCsv counts them, but a final line end adds no extra line: "a\r\n\r\nb\n" gives
    // "a", "" and "b".
    QList<QByteArrayView> out;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) end = text.size();
        QByteArrayView line(text.constData() + start, end - start);
        if (line.endsWith('\r')) line.chop(1);
        out << line;
        start = end + 1;
    }
    return out;
}

}  // namespace

const QStringList& siteListCountries() {
    static const QStringList codes{"RU", "IR", "PT", "TM", "CN"};
    return codes;
}

QByteArray readDataFile(const QString& path) {
    return path.endsWith(QLatin1String(".xz")) ? readXzFile(path) : readPlainFile(path);
}

QStringList parseCountryList(const QByteArray& text) {
    // The whole entry must match, so "ru" and "RUS" are refused rather than corrected.
    static const QRegularExpression code(QStringLiteral("\\A[A-Z]{2}\\z"));
    QStringList out;
    for (QByteArrayView line : lines(text)) {
        // Everything from the first "#" is cut, so a comment may follow a code on its line: "RU #
        // note" gives "RU".
        const QString entry = QString::fromUtf8(line).section(u'#', 0, 0).trimmed();
        if (entry.isEmpty()) continue;
        if (!code.match(entry).hasMatch()) throw SourceError("bad country code in list: " + str(entry));
        // A repeated code would write the same geoip file twice.
        if (out.contains(entry)) throw SourceError("country listed twice: " + str(entry));
        out << entry;
    }
    return out;
}

std::vector<CountryRange> parseCountryCsv(const QByteArray& csv) {
    std::vector<CountryRange> rows;
    int lineNumber = 0;
    for (QByteArrayView line : lines(csv)) {
        // Counted before blank lines are skipped, so the number in an error matches the line in
        // the file, starting at 1.
        ++lineNumber;
        if (line.trimmed().isEmpty()) continue;
        const QList<QByteArray> fields = line.toByteArray().split(',');
        // Only builds the exception; the checks below throw it.
        auto fail = [&](const char* why) {
            return SourceError("line " + std::to_string(lineNumber) + ": " + why + ": " + line.toByteArray().toStdString());
        };
        if (fields.size() != 3) throw fail("expected start,end,country");
        const auto first = srs::IpAddress::parse(QString::fromLatin1(fields[0].trimmed()));
        const auto last = srs::IpAddress::parse(QString::fromLatin1(fields[1].trimmed()));
        const QString country = QString::fromLatin1(fields[2].trimmed());
        if (!first || !last) throw fail("bad address");
        const srs::IpRange range{*first, *last};
        // Refuses ends of different families as well as a start after the end; the merging in
        // normalizeRanges relies on both.
        if (!range.valid()) throw fail("bad range");
        if (country.size() != 2 || !country[0].isUpper() || !country[1].isUpper()) throw fail("bad country code");
        rows.push_back({range, country});
    }
    return rows;
}

std::vector<CountryRange> loadPinnedCountryData(const QString& dataDir) {
    const QString sourcePath = dataDir + QStringLiteral("/geoip/source.json");
    const auto source = tryParseJson(readPlainFile(sourcePath));
    if (!source || !source->is_object() || !(*source)["files"].is_object() || (*source)["files"].empty()) {
        throw SourceError("malformed " + str(sourcePath));
    }
    std::vector<CountryRange> rows;
    for (const auto& [name, entry] : (*source)["files"].items()) {
        const QString stored = jsonText(entry.value("stored_as", Json()));
        const QString expected = jsonText(entry.value("sha256", Json()));
        // A name with a slash is refused, so the file is looked up directly in the geoip folder.
        // The digest has to be in the exact form that the text comparison below expects.
        if (stored.isEmpty() || stored.contains(u'/') || !isLowerHex(expected, 64)) {
            throw SourceError("malformed entry " + name + " in " + str(sourcePath));
        }
        const QByteArray csv = readDataFile(dataDir + QStringLiteral("/geoip/") + stored);
        // The digest covers the decompressed bytes, so recompressing a stored .xz file does not
        // change its pin. Parsing waits until the digest matches.
        const QString actual = sha256Hex(csv);
        if (actual != expected) {
            throw SourceError(name + " does not match its pinned digest (" + str(actual) + " instead of " + str(expected) + ")");
        }
        auto part = parseCountryCsv(csv);
        rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return rows;
}

std::map<QString, std::vector<srs::IpRange>> rangesByCountry(const std::vector<CountryRange>& rows) {
    std::map<QString, std::vector<srs::IpRange>> out;
    for (const CountryRange& row : rows) out[row.country].push_back(row.range);
    // Normalising waits until all rows are grouped, because ranges of one country can come from
    // different files and still touch. A country without rows gets no key here.
    for (auto& [country, ranges] : out) ranges = srs::normalizeRanges(std::move(ranges));
    return out;
}

SiteList parseSiteList(const QByteArray& suffixText, const QByteArray& otherText) {
    SiteList list;
    auto entries = [](const QByteArray& text) {
        QStringList out;
        for (QByteArrayView line : lines(text)) {
            const QString entry = QString::fromUtf8(line).trimmed();
            // Here "#" starts a comment only at the beginning of a line, unlike in
            // parseCountryList, so a "#" inside a pattern survives.
            if (!entry.isEmpty() && !entry.startsWith(u'#')) out << entry;
        }
        return out;
    };
    for (const QString& entry : entries(suffixText)) {
        // A colon suggests a prefixed entry such as "full:", which belongs in the companion list;
        // taken as a suffix it would match no domain name.
        if (entry.contains(u':') || entry.contains(u' ')) throw SourceError("unexpected site entry: " + str(entry));
        list.suffixes << entry.toLower();
    }
    for (const QString& entry : entries(otherText)) {
        if (entry.startsWith(QLatin1String("full:"))) {
            list.exact << entry.mid(5).toLower();
        } else if (entry.startsWith(QLatin1String("keyword:"))) {
            list.keywords << entry.mid(8);
        } else if (entry.startsWith(QLatin1String("regexp:"))) {
            // Patterns keep their case, since lowering one would change its meaning: \D would
            // become \d.
            list.regexes << entry.mid(7);
        } else {
            throw SourceError("unexpected site entry: " + str(entry));
        }
    }
    return list;
}

srs::RuleSet networkRuleSet(const std::vector<srs::IpRange>& ranges) {
    srs::RuleSet set;
    // An empty list gives a set without rules instead of a rule without conditions. Normalising
    // again changes nothing for ranges from rangesByCountry but lets other callers pass unsorted
    // ones.
    if (!ranges.empty()) {
        srs::Rule rule;
        rule.ipCidr = srs::normalizeRanges(ranges);
        set.rules.push_back(std::move(rule));
    }
    return set;
}

srs::RuleSet siteRuleSet(const SiteList& list) {
    srs::RuleSet set;
    srs::Rule rule;
    rule.domainSuffix = list.suffixes;
    rule.domain = list.exact;
    rule.domainKeyword = list.keywords;
    rule.domainRegex = list.regexes;
    if (rule.hasItems()) set.rules.push_back(std::move(rule));
    return set;
}

void writeFileWhole(const QString& path, const QByteArray& bytes) {
    // QSaveFile does not create folders. A failed mkpath is not checked here because the open
    // below then fails. Until commit succeeds, an existing file at the path keeps its old content.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw SourceError("cannot write " + str(path));
    }
}

QString writeRoutingFolder(const QString& dataDir, const QString& outDir) {
    // The country list and address data are loaded completely before the first write, so an error
    // in them leaves the output folder untouched.
    const QStringList countries = parseCountryList(readPlainFile(dataDir + QStringLiteral("/countries.txt")));
    const auto byCountry = rangesByCountry(loadPinnedCountryData(dataDir));

    Json files = Json::object();
    auto put = [&](const QString& relative, const srs::RuleSet& set) {
        const QByteArray bytes = srs::writeRuleSet(set);
        writeFileWhole(outDir + u'/' + relative, bytes);
        // The key is the path relative to the output folder, and the digest is taken from the same
        // bytes that were written.
        files[str(relative)] = str(sha256Hex(bytes));
    };
    // A named vector lets the conditional below yield a reference; a temporary there would force a
    // copy of the country's ranges.
    static const std::vector<srs::IpRange> none;
    for (const QString& code : countries) {
        const auto found = byCountry.find(code);
        // A listed country without any ranges still gets its file, holding no rules.
        put(QStringLiteral("geoip/%1.srs").arg(code.toLower()), networkRuleSet(found == byCountry.end() ? none : found->second));
    }
    for (const QString& code : siteListCountries()) {
        const QString base = dataDir + QStringLiteral("/geosite/") + code.toLower();
        const QByteArray suffixes = readPlainFile(base + QStringLiteral(".txt"));
        // Only the companion list may be absent; a missing suffix list throws in readPlainFile.
        const QByteArray other = QFileInfo::exists(base + QStringLiteral(".nonsuffix.txt"))
                                     ? readPlainFile(base + QStringLiteral(".nonsuffix.txt"))
                                     : QByteArray();
        const srs::RuleSet set = siteRuleSet(parseSiteList(suffixes, other));
        // Unlike a country without ranges, a site list without entries stops the run.
        if (set.rules.empty()) throw SourceError("empty site list for " + str(code));
        put(QStringLiteral("geosite/%1.srs").arg(code.toLower()), set);
    }
    Json manifest = Json::object();
    manifest["files"] = std::move(files);
    // The pin covers these exact bytes, so even a change of whitespace in the manifest would give
    // another pin. Hash and file must therefore use the same buffer.
    const QByteArray manifestBytes = compactJsonBytes(manifest);
    writeFileWhole(outDir + QStringLiteral("/manifest.json"), manifestBytes);
    return sha256Hex(manifestBytes);
}

// The pin goes into the string literal unescaped, so it must be plain text such as the hexadecimal
// digest from writeRoutingFolder.
QByteArray pinHeader(const QString& pin) {
    return "#pragma once\n\n"
           "// Generated by quorvel-rulesets from the packaged routing folder: the\n"
           "// SHA-256 of the exact bytes of its manifest.json.\n"
           "namespace quorvel {\n"
           "inline constexpr char kRoutingManifestPin[] = \"" +
           pin.toLatin1() +
           "\";\n"
           "}  // namespace quorvel\n";
}

}  // namespace quorvel::rulesets
