/*
 * Converts rules to and from the binary rule-set format. On the way out, encodeBody runs writeRule
 * for each rule into one Writer, and writeRuleSet compresses that body behind the magic and
 * version byte. On the way in, readRuleSet checks the header, inflates the rest and lets readRule
 * pull items from a Reader whose position moves strictly forward. Items carry no overall length,
 * so both directions must agree on the exact layout of each one. Domain names take a detour
 * through a trie of reversed keys, and failures surface as RuleSetError.
 */
#include "srs.h"

#include <QStringDecoder>
#include <algorithm>
#include <bit>
#include <optional>
#include <map>
#include <set>
#include <zlib.h>

namespace quorvel::srs {

namespace {

constexpr char kMagic[] = {'S', 'R', 'S'};
constexpr std::uint8_t kFinal = 0xFF;
// The two label characters are put in front of a name before it is reversed, so they come last in
// the stored key: the suffix "a.b" becomes "b.a" followed by a newline.
constexpr char kRootLabel = '\n';    // "x" matches x and *.x
constexpr char kPrefixLabel = '\r';  // ".x" matches *.x
// Bounds that keep a hostile file from exhausting memory or the stack.
constexpr qsizetype kMaxBody = 64 * 1024 * 1024;
// Applies to reading and writing alike. Top-level rules have depth 0, so depths 0 to 32 are
// accepted and 33 throws.
constexpr int kMaxDepth = 32;
// Counted in UTF-8 bytes and checked only while reading a trie.
constexpr int kMaxKeyLength = 4096;

// Item codes of a default rule.
enum Item : std::uint8_t {
    // These numbers are the bytes stored in the file, so an existing one must not change. 0xFF is
    // taken by kFinal, which ends the item list.
    QueryType = 0,
    Network = 1,
    Domain = 2,
    DomainKeyword = 3,
    DomainRegex = 4,
    SourceIpCidr = 5,
    IpCidr = 6,
    SourcePort = 7,
    SourcePortRange = 8,
    Port = 9,
    PortRange = 10,
    ProcessName = 11,
    ProcessPath = 12,
    PackageName = 13,
    WifiSsid = 14,
    WifiBssid = 15,
    AdGuardDomain = 16,
    ProcessPathRegex = 17,
    NetworkType = 18,
    NetworkIsExpensive = 19,
    NetworkIsConstrained = 20,
    NetworkInterfaceAddress = 21,
    DefaultInterfaceAddress = 22,
};

// ---------- writing ----------

class Writer {
public:
    void u8(std::uint8_t v) { out_.append(char(v)); }
    // Stores seven bits per byte, lowest group first, with the high bit set on all but the last
    // byte. 300 becomes AC 02: 300 & 0x7F is 0x2C, plus 0x80, and then 300 >> 7 is 2.
    void uvarint(std::uint64_t v) {
        while (v >= 0x80) {
            u8(std::uint8_t(v | 0x80));
            v >>= 7;
        }
        u8(std::uint8_t(v));
    }
    void u16be(std::uint16_t v) {
        u8(std::uint8_t(v >> 8));
        u8(std::uint8_t(v));
    }
    void u64be(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) u8(std::uint8_t(v >> shift));
    }
    void bytes(QByteArrayView data) { out_.append(data); }
    // The length prefix counts UTF-8 bytes, not characters, so the text has to be converted before
    // its size is written.
    void string(const QString& s) {
        const QByteArray utf8 = s.toUtf8();
        uvarint(std::uint64_t(utf8.size()));
        bytes(utf8);
    }
    void stringList(const QStringList& list) {
        uvarint(std::uint64_t(list.size()));
        for (const QString& s : list) string(s);
    }
    void u16List(const QList<std::uint16_t>& list) {
        uvarint(std::uint64_t(list.size()));
        for (std::uint16_t v : list) u16be(v);
    }
    QByteArray take() { return std::move(out_); }

private:
    QByteArray out_;
};

// Keys of the domain trie: suffix entries first, then exact names; a source
// string seen once is not added again.
std::vector<QByteArray> domainKeys(const QStringList& domains, const QStringList& suffixes, bool legacy) {
    // The result must be sorted and free of duplicates, because writeTrie depends on both.
    // Suffixes go first so that a name listed as suffix and as exact name is kept as the wider
    // suffix.
    std::vector<QByteArray> keys;
    std::set<QString> seen;
    for (const QString& d : suffixes) {
        if (d.isEmpty() || !seen.insert(d).second) continue;
        if (d.startsWith(u'.')) {
            keys.push_back(reversedDomainKey(QChar(kPrefixLabel) + d));
        } else if (legacy) {
            // The version 1 form has no root label, so the suffix "x" becomes two keys, one for x
            // itself and one for ".x" with the prefix label. Recording ".x" in seen avoids a
            // second key if the list also holds ".x".
            keys.push_back(reversedDomainKey(d));
            if (seen.insert(u'.' + d).second) keys.push_back(reversedDomainKey(QChar(kPrefixLabel) + (u'.' + d)));
        } else {
            keys.push_back(reversedDomainKey(QChar(kRootLabel) + d));
        }
    }
    for (const QString& d : domains) {
        if (d.isEmpty() || !seen.insert(d).second) continue;
        keys.push_back(reversedDomainKey(d));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Bit i lives in word i / 64 at position i % 64, counted from the lowest bit. Bit 70, for example,
// is bit 6 of word 1, and the array grows to two words for it.
void setBit(std::vector<std::uint64_t>& words, std::size_t i) {
    if ((i >> 6) >= words.size()) words.resize((i >> 6) + 1, 0);
    words[i >> 6] |= std::uint64_t(1) << (i & 63);
}

// The succinct (LOUDS) trie of sorted, unique keys, built breadth first.
void writeTrie(Writer& w, const std::vector<QByteArray>& keys) {
    struct Node {
        std::size_t lo, hi;
        qsizetype depth;
    };
    std::vector<std::uint64_t> leaves, bitmap;
    QByteArray labels;
    std::vector<Node> queue{{0, keys.size(), 0}};
    std::size_t bitPos = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // The node is copied, not referenced, because push_back below may move the queue's
        // storage.
        auto [lo, hi, depth] = queue[i];
        // Sorting puts the key that ends at this node first in the range, and uniqueness means
        // there is just one. Stepping over it keeps keys[j][depth] within bounds for the keys that
        // remain.
        if (lo < hi && keys[lo].size() == depth) {
            setBit(leaves, i);
            ++lo;
        }
        std::size_t j = lo;
        while (j < hi) {
            const char b = keys[j][depth];
            const std::size_t start = j;
            while (j < hi && keys[j][depth] == b) ++j;
            labels.append(b);
            if ((bitPos >> 6) >= bitmap.size()) bitmap.resize((bitPos >> 6) + 1, 0);  // a 0-bit still grows the array
            ++bitPos;
            // Children are queued in the order of their labels, so the n-th 0-bit belongs to node
            // n, with the root as node 0. The reader finds its nodes by this numbering.
            queue.push_back({start, j, depth + 1});
        }
        // Written even for a node without children, since the reader locates node n by looking for
        // the n-th 1-bit.
        setBit(bitmap, bitPos++);
    }
    w.u8(0);  // set format
    for (const auto* words : {&leaves, &bitmap}) {
        w.uvarint(words->size());
        for (std::uint64_t word : *words) w.u64be(word);
    }
    w.uvarint(std::uint64_t(labels.size()));
    w.bytes(labels);
}

void writeIpSet(Writer& w, const std::vector<IpRange>& ranges) {
    const std::vector<IpRange> normal = normalizeRanges(ranges);
    w.u8(1);
    w.u64be(normal.size());
    for (const IpRange& r : normal) {
        if (!r.valid()) throw RuleSetError("invalid address range");
        for (const IpAddress* a : {&r.first, &r.last}) {
            w.uvarint(a->size);
            w.bytes(QByteArrayView(reinterpret_cast<const char*>(a->bytes.data()), a->size));
        }
    }
}

// The first byte tells the two kinds apart, 1 for logical and 0 for default, and the invert flag
// is the last byte of both. The version is not stored here; it selects the suffix encoding and
// decides whether the network items are allowed.
void writeRule(Writer& w, const Rule& rule, std::uint8_t version, int depth) {
    if (depth > kMaxDepth) throw RuleSetError("rules nested too deeply");
    if (rule.kind == Rule::Kind::Logical) {
        if (rule.rules.empty()) throw RuleSetError("logical rule without rules");
        w.u8(1);
        w.u8(rule.mode == Rule::Mode::And ? 0 : 1);
        w.uvarint(rule.rules.size());
        for (const Rule& sub : rule.rules) writeRule(w, sub, version, depth + 1);
        w.u8(rule.invert ? 1 : 0);
        return;
    }
    // A default rule without items matches every connection.
    if (!rule.hasItems()) throw RuleSetError("default rule without items");
    w.u8(0);
    auto strings = [&](Item item, const QStringList& list) {
        if (list.isEmpty()) return;
        w.u8(item);
        w.stringList(list);
    };
    auto u16s = [&](Item item, const QList<std::uint16_t>& list) {
        if (list.isEmpty()) return;
        w.u8(item);
        w.u16List(list);
    };
    // Items in the order the core's own compiler writes them.
    u16s(QueryType, rule.queryType);
    strings(Network, rule.network);
    if (!rule.domain.isEmpty() || !rule.domainSuffix.isEmpty()) {
        // Exact names and suffixes share one trie and one item; the label characters in the keys
        // tell them apart again on reading.
        const auto keys = domainKeys(rule.domain, rule.domainSuffix, version == 1);
        if (!keys.empty()) {
            w.u8(Domain);
            writeTrie(w, keys);
        }
    }
    strings(DomainKeyword, rule.domainKeyword);
    strings(DomainRegex, rule.domainRegex);
    if (!rule.sourceIpCidr.empty()) {
        w.u8(SourceIpCidr);
        writeIpSet(w, rule.sourceIpCidr);
    }
    if (!rule.ipCidr.empty()) {
        w.u8(IpCidr);
        writeIpSet(w, rule.ipCidr);
    }
    u16s(SourcePort, rule.sourcePort);
    strings(SourcePortRange, rule.sourcePortRange);
    u16s(Port, rule.port);
    strings(PortRange, rule.portRange);
    strings(ProcessName, rule.processName);
    strings(ProcessPath, rule.processPath);
    // Code 17 is written between 12 and 13, so the codes in a file do not ascend. The reader takes
    // items in any order.
    strings(ProcessPathRegex, rule.processPathRegex);
    strings(PackageName, rule.packageName);
    if (!rule.networkType.isEmpty()) {
        // Refuses the rule instead of dropping the item, since a rule with one condition fewer
        // would match differently.
        if (version < 3) throw RuleSetError("network_type needs version 3");
        w.u8(NetworkType);
        w.uvarint(std::uint64_t(rule.networkType.size()));
        for (std::uint8_t t : rule.networkType) w.u8(t);
    }
    if (rule.networkIsExpensive || rule.networkIsConstrained) {
        if (version < 3) throw RuleSetError("network flags need version 3");
        // A flag is its item code alone, with no value after it; false is expressed by leaving the
        // code out.
        if (rule.networkIsExpensive) w.u8(NetworkIsExpensive);
        if (rule.networkIsConstrained) w.u8(NetworkIsConstrained);
    }
    strings(WifiSsid, rule.wifiSsid);
    strings(WifiBssid, rule.wifiBssid);
    w.u8(kFinal);
    w.u8(rule.invert ? 1 : 0);
}

// ---------- reading ----------

class Reader {
public:
    explicit Reader(QByteArrayView data) : data_(data) {}

    qsizetype remaining() const { return data_.size() - pos_; }
    std::uint8_t u8() {
        need(1);
        return std::uint8_t(data_[pos_++]);
    }
    // Reads at most ten bytes, as shift runs 0, 7, up to 63. A tenth byte that still has its high
    // bit set ends in the exception.
    std::uint64_t uvarint() {
        std::uint64_t result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t c = u8();
            result |= std::uint64_t(c & 0x7F) << shift;
            if (c < 0x80) return result;
        }
        throw RuleSetError("varint overflows 64 bits");
    }
    std::uint16_t u16be() {
        // The high byte needs its own statement, because C++ does not fix which operand of | is
        // evaluated first.
        const std::uint16_t hi = u8();
        return std::uint16_t(hi << 8 | u8());
    }
    std::uint64_t u64be() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | u8();
        return v;
    }
    // Compares as unsigned before narrowing, so a huge length cannot turn into a negative size.
    // The result is a view into the reader's data and is valid only as long as that buffer.
    QByteArrayView take(std::uint64_t n) {
        if (n > std::uint64_t(remaining())) throw RuleSetError("truncated rule set");
        const QByteArrayView out = data_.sliced(pos_, qsizetype(n));
        pos_ += qsizetype(n);
        return out;
    }
    // A count of elements of at least `minSize` bytes each that must fit in
    // what is left.
    std::size_t count(std::uint64_t n, int minSize) {
        // Divides instead of multiplying n by minSize, which could overflow. With 20 bytes left
        // and minSize 8, at most 2 elements pass. Callers reserve memory by this count, so it has
        // to be checked first.
        if (n > std::uint64_t(remaining()) / std::uint64_t(std::max(minSize, 1))) {
            throw RuleSetError("truncated rule set");
        }
        return std::size_t(n);
    }
    QString string() { return QString::fromUtf8(take(uvarint())); }
    QStringList stringList() {
        const std::size_t n = count(uvarint(), 1);
        QStringList out;
        out.reserve(qsizetype(n));
        for (std::size_t i = 0; i < n; ++i) out << string();
        return out;
    }
    QList<std::uint16_t> u16List() {
        const std::size_t n = count(uvarint(), 2);
        QList<std::uint16_t> out;
        out.reserve(qsizetype(n));
        for (std::size_t i = 0; i < n; ++i) out << u16be();
        return out;
    }

private:
    void need(qsizetype n) const {
        if (remaining() < n) throw RuleSetError("truncated rule set");
    }
    QByteArrayView data_;
    qsizetype pos_ = 0;
};

std::vector<std::uint64_t> readWords(Reader& r) {
    const std::size_t n = r.count(r.uvarint(), 8);
    std::vector<std::uint64_t> words(n);
    for (auto& word : words) word = r.u64be();
    return words;
}

bool bitAt(const std::vector<std::uint64_t>& words, std::size_t i) {
    // A position past the end reads as 0, which leaves needs: its array stops at the last node
    // that ends a key.
    return (i >> 6) < words.size() && ((words[i >> 6] >> (i & 63)) & 1);
}

// Lists the keys of a domain trie, depth first.
std::vector<QByteArray> readTrieKeys(Reader& r) {
    r.u8();  // set format, ignored
    const auto leaves = readWords(r);
    const auto bitmap = readWords(r);
    const QByteArrayView labels = r.take(r.uvarint());

    const std::size_t totalBits = bitmap.size() * 64;
    // 1-bits before each word, for rank and select.
    std::vector<std::uint64_t> onesBeforeWord(bitmap.size() + 1, 0);
    for (std::size_t w = 0; w < bitmap.size(); ++w) {
        onesBeforeWord[w + 1] = onesBeforeWord[w] + std::uint64_t(std::popcount(bitmap[w]));
    }
    auto onesUpTo = [&](std::size_t k) {  // 1-bits in [0, k]
        const std::size_t w = k >> 6;
        // Shifting a 64-bit value by 64 is undefined in C++, so the last bit of a word gets the
        // full mask directly.
        const std::uint64_t mask = (k & 63) == 63 ? ~std::uint64_t(0) : (std::uint64_t(1) << ((k & 63) + 1)) - 1;
        return onesBeforeWord[w] + std::uint64_t(std::popcount(bitmap[w] & mask));
    };
    auto selectOne = [&](std::uint64_t n) -> std::optional<std::size_t> {  // position of the n-th 1-bit, from 1
        if (n == 0 || n > onesBeforeWord.back()) return std::nullopt;
        // Finds the first word boundary with at least n ones before it; the wanted bit is in the
        // word just ahead of that boundary. For the word value 26 the counts are 0 and 3, so n = 2
        // selects word 0, and the scan stops at bit 3.
        const auto it = std::lower_bound(onesBeforeWord.begin(), onesBeforeWord.end(), n);
        const std::size_t w = std::size_t(it - onesBeforeWord.begin()) - 1;
        std::uint64_t left = n - onesBeforeWord[w];
        for (std::size_t bit = 0; bit < 64; ++bit) {
            if (((bitmap[w] >> bit) & 1) && --left == 0) return w * 64 + bit;
        }
        return std::nullopt;
    };

    std::vector<QByteArray> keys;
    struct Frame {
        std::size_t node;
        QByteArray prefix;
    };
    std::vector<Frame> stack{{0, {}}};
    std::size_t visited = 0;
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        // Every node but the root is reached through one label, so a trie has at most one node
        // more than it has labels.
        if (++visited > std::size_t(labels.size()) + 1) throw RuleSetError("malformed domain trie");
        if (bitAt(leaves, frame.node)) keys.push_back(frame.prefix);
        std::size_t start = 0;
        if (frame.node > 0) {
            // The 1-bit numbered frame.node closes the node before this one, so this node's
            // children start right behind it.
            const auto end = selectOne(frame.node);
            if (!end) throw RuleSetError("malformed domain trie");
            start = *end + 1;
        }
        std::vector<Frame> children;
        for (std::size_t k = start;; ++k) {
            // Running off the bitmap means that the closing 1-bit of this node is absent.
            if (k >= totalBits) throw RuleSetError("malformed domain trie");
            if (bitAt(bitmap, k)) break;
            // Before position k there are frame.node ones, so k - frame.node counts the 0-bits and
            // is the index of the label. The first test keeps this unsigned subtraction from
            // wrapping.
            if (k < frame.node || k - frame.node >= std::size_t(labels.size())) throw RuleSetError("malformed domain trie");
            const std::size_t child = std::size_t((k + 1) - onesUpTo(k));  // 0-bits in [0, k]
            // A child is always numbered higher than its parent. Insisting on it means the walk
            // moves forward and cannot loop on a damaged bitmap.
            if (child <= frame.node || frame.prefix.size() >= kMaxKeyLength) throw RuleSetError("malformed domain trie");
            children.push_back({child, frame.prefix + labels[qsizetype(k - frame.node)]});
        }
        // Push in reverse so that keys come out in ascending order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    return keys;
}

// Stateless makes a sequence cut off at the end of the key count as an error, and
// ConvertInitialBom keeps a leading U+FEFF as part of the name.
QString keyText(const QByteArray& key) {
    // A name that is not UTF-8 would be read as another name (each broken
    // sequence as a replacement character): the file is damaged.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(key);
    if (decoder.hasError()) throw RuleSetError("domain name is not UTF-8");
    // Keys are stored reversed by code point; reversing again restores them.
    const QList<uint> points = text.toUcs4();
    QList<uint> reversed(points.rbegin(), points.rend());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(reversed.constData()), reversed.size());
}

// Undoes domainKeys by sorting the names by their label character: prefix label, root label or
// none. The version is not consulted, so the version 1 pair is recognised in a file of any
// version.
void readDomains(Reader& r, Rule& rule) {
    QStringList domains, prefixed;
    QStringList suffixes;
    // An empty name matches no host; the writer leaves it out, and so does
    // the reader, so that what it reads is written back as it was.
    for (const QByteArray& key : readTrieKeys(r)) {
        const QString text = keyText(key);
        if (text.startsWith(QChar(kPrefixLabel))) {
            if (text.size() > 1) prefixed << text.mid(1);
        } else if (text.startsWith(QChar(kRootLabel))) {
            if (text.size() > 1) suffixes << text.mid(1);
        } else if (!text.isEmpty()) {
            domains << text;
        }
    }
    // The older encoding writes a suffix "x" as the pair "x" and ".x".
    std::set<QString> exact(domains.begin(), domains.end());
    for (const QString& p : prefixed) {
        // Removing the name from exact marks it as used up, so the loop below does not list it
        // again. From the names "a.b" and "c.d" with the prefixed ".a.b" come the suffix "a.b" and
        // the exact name "c.d". The merged suffix matches the same hosts as the pair did.
        if (p.startsWith(u'.') && exact.erase(p.mid(1)) > 0) {
            suffixes << p.mid(1);
        } else {
            suffixes << p;
        }
    }
    // An exact name that a suffix of the rule matches as well (the suffix
    // "x" matches x itself) adds nothing; the writer leaves it out, and so
    // does the reader.
    const std::set<QString> covering(suffixes.begin(), suffixes.end());
    rule.domain.clear();
    for (const QString& d : domains) {
        if (exact.count(d) && !covering.count(d)) rule.domain << d;
    }
    // In one order and once each, whatever order and repeats a damaged
    // trie holds, as the writer writes them.
    rule.domain.sort();
    rule.domain.removeDuplicates();
    suffixes.sort();
    suffixes.removeDuplicates();
    rule.domainSuffix = suffixes;
}

std::vector<IpRange> readIpSet(Reader& r) {
    if (r.u8() != 1) throw RuleSetError("invalid argument");
    // A range takes at least ten bytes, two length bytes and two 4-byte addresses, so 4 is a loose
    // bound that still ties the reservation to the data left.
    const std::size_t n = r.count(r.u64be(), 4);
    std::vector<IpRange> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        IpRange range;
        for (IpAddress* a : {&range.first, &range.last}) {
            const QByteArrayView raw = r.take(r.uvarint());
            // Must come before the copy, which writes as many bytes into the address as the file
            // announced.
            if (raw.size() != 4 && raw.size() != 16) throw RuleSetError("invalid address length");
            a->size = std::uint8_t(raw.size());
            std::copy(raw.begin(), raw.end(), a->bytes.begin());
        }
        if (!range.valid()) throw RuleSetError("invalid address range");
        out.push_back(range);
    }
    return out;
}

// Each entry is a length-prefixed address and one further byte. The values are dropped, but they
// have to be parsed to find where the next item starts.
void skipPrefixes(Reader& r) {
    const std::size_t n = r.count(r.uvarint(), 2);
    for (std::size_t i = 0; i < n; ++i) {
        r.take(r.uvarint());
        r.u8();
    }
}

// Mirrors writeRule, but takes items in any order; a repeated list item replaces the earlier list.
// Rules without items and logical rules without sub-rules are accepted here, while writeRule
// refuses both.
Rule readRule(Reader& r, int depth) {
    if (depth > kMaxDepth) throw RuleSetError("rules nested too deeply");
    Rule rule;
    const std::uint8_t type = r.u8();
    if (type == 1) {
        rule.kind = Rule::Kind::Logical;
        const std::uint8_t mode = r.u8();
        if (mode > 1) throw RuleSetError("unknown logical mode: " + std::to_string(mode));
        rule.mode = mode == 0 ? Rule::Mode::And : Rule::Mode::Or;
        const std::size_t n = r.count(r.uvarint(), 2);
        for (std::size_t i = 0; i < n; ++i) rule.rules.push_back(readRule(r, depth + 1));
        rule.invert = r.u8() != 0;
        return rule;
    }
    if (type != 0) throw RuleSetError("unknown rule type: " + std::to_string(type));
    // Serves only the error message below, where -1 says that the unknown code was the first item
    // of the rule.
    int lastType = -1;
    while (true) {
        const std::uint8_t item = r.u8();
        if (item == kFinal) break;
        switch (item) {
        case QueryType: rule.queryType = r.u16List(); break;
        case Network: rule.network = r.stringList(); break;
        case Domain: readDomains(r, rule); break;
        case DomainKeyword: rule.domainKeyword = r.stringList(); break;
        case DomainRegex: rule.domainRegex = r.stringList(); break;
        case SourceIpCidr: rule.sourceIpCidr = readIpSet(r); break;
        case IpCidr: rule.ipCidr = readIpSet(r); break;
        case SourcePort: rule.sourcePort = r.u16List(); break;
        case SourcePortRange: rule.sourcePortRange = r.stringList(); break;
        case Port: rule.port = r.u16List(); break;
        case PortRange: rule.portRange = r.stringList(); break;
        case ProcessName: rule.processName = r.stringList(); break;
        case ProcessPath: rule.processPath = r.stringList(); break;
        case PackageName: rule.packageName = r.stringList(); break;
        case WifiSsid: rule.wifiSsid = r.stringList(); break;
        case WifiBssid: rule.wifiBssid = r.stringList(); break;
        case ProcessPathRegex: rule.processPathRegex = r.stringList(); break;
        case NetworkType: {
            const std::size_t n = r.count(r.uvarint(), 1);
            rule.networkType.clear();
            for (std::size_t i = 0; i < n; ++i) rule.networkType << r.u8();
            break;
        }
        case NetworkIsExpensive: rule.networkIsExpensive = true; break;
        case NetworkIsConstrained: rule.networkIsConstrained = true; break;
        case AdGuardDomain:
            // The keys are discarded; the call is made to move the reader past the trie.
            readTrieKeys(r);
            rule.skippedItems << item;
            break;
        case NetworkInterfaceAddress: {
            const std::size_t n = r.count(r.uvarint(), 2);
            for (std::size_t i = 0; i < n; ++i) {
                r.u8();
                skipPrefixes(r);
            }
            rule.skippedItems << item;
            break;
        }
        case DefaultInterfaceAddress:
            skipPrefixes(r);
            rule.skippedItems << item;
            break;
        default:
            // Without a length in front of an item there is no way to step over an unknown one, so
            // reading has to stop.
            throw RuleSetError("unknown rule item type: " + std::to_string(item) + ", last type: " + std::to_string(lastType));
        }
        lastType = item;
    }
    rule.invert = r.u8() != 0;
    return rule;
}

QByteArray inflateZlib(QByteArrayView compressed) {
    // Zeroing the structure also selects zlib's default allocation functions.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw RuleSetError("zlib unavailable");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = uInt(compressed.size());
    QByteArray out;
    char chunk[64 * 1024];
    int status = Z_OK;
    // Ends for cut-off input as well: once inflate can make no progress it returns Z_BUF_ERROR,
    // which leaves the loop and is reported as damage below.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
        // Checked after each chunk, so the output exceeds kMaxBody by at most 64 KiB before this
        // stops it. z_stream has no destructor, hence the inflateEnd before the throw.
        if (out.size() > kMaxBody) {
            inflateEnd(&stream);
            throw RuleSetError("rule set too large");
        }
    }
    inflateEnd(&stream);
    // inflate reports Z_STREAM_END only once the checksum at the end of the stream has matched, so
    // any other status means the output cannot be used.
    if (status != Z_STREAM_END) throw RuleSetError("damaged zlib stream");
    return out;
}

}  // namespace

// Does not count skippedItems, so a rule that held nothing else is refused by writeRule. A new
// item field has to be added here too, or a rule consisting of it alone would be refused.
bool Rule::hasItems() const {
    return !queryType.isEmpty() || !network.isEmpty() || !domain.isEmpty() || !domainSuffix.isEmpty() ||
           !domainKeyword.isEmpty() || !domainRegex.isEmpty() || !sourceIpCidr.empty() || !ipCidr.empty() ||
           !sourcePort.isEmpty() || !sourcePortRange.isEmpty() || !port.isEmpty() || !portRange.isEmpty() ||
           !processName.isEmpty() || !processPath.isEmpty() || !processPathRegex.isEmpty() || !packageName.isEmpty() ||
           !networkType.isEmpty() || networkIsExpensive || networkIsConstrained || !wifiSsid.isEmpty() ||
           !wifiBssid.isEmpty();
}

// Reversal makes names with a common ending share the start of their keys, and so share trie
// nodes: "a.com" and "b.com" both begin with "moc.". Working on code points keeps surrogate pairs
// and multi-byte characters whole.
QByteArray reversedDomainKey(const QString& text) {
    const QList<uint> points = text.toUcs4();
    QList<uint> reversed(points.rbegin(), points.rend());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(reversed.constData()), reversed.size()).toUtf8();
}

QByteArray encodeBody(const std::vector<Rule>& rules, std::uint8_t version) {
    // Versions 2, 3 and 4 give the same bytes for rules without network type or network flags;
    // version 1 differs in its suffix keys.
    if (version < 1 || version > kMaxReadVersion) throw RuleSetError("unsupported version: " + std::to_string(version));
    Writer w;
    w.uvarint(rules.size());
    for (const Rule& rule : rules) writeRule(w, rule, version, 0);
    return w.take();
}

QByteArray writeRuleSet(const RuleSet& ruleSet) {
    const QByteArray body = encodeBody(ruleSet.rules, ruleSet.version);
    // Serves in both directions: compress2 takes it as the room available and sets it to the bytes
    // used. compressBound gives the worst case, so the buffer starts large and is cut to 4 + size
    // at the end.
    uLongf size = compressBound(uLong(body.size()));
    QByteArray out(qsizetype(4 + size), Qt::Uninitialized);
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    out[3] = char(ruleSet.version);
    if (compress2(reinterpret_cast<Bytef*>(out.data() + 4), &size, reinterpret_cast<const Bytef*>(body.constData()),
                  uLong(body.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw RuleSetError("compression failed");
    }
    out.resize(qsizetype(4 + size));
    return out;
}

std::vector<Rule> decodeBody(QByteArrayView body) {
    Reader r(body);
    // Three bytes is the shortest rule that can be read: the type, kFinal and the invert flag.
    const std::size_t n = r.count(r.uvarint(), 3);
    std::vector<Rule> rules;
    rules.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rules.push_back(readRule(r, 0));
    return rules;
}

RuleSet readRuleSet(QByteArrayView file) {
    // The size test comes first because both the comparison and the version byte at index 3 rely
    // on at least four bytes.
    if (file.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) {
        throw RuleSetError("invalid sing-box rule-set file");
    }
    RuleSet out;
    out.version = std::uint8_t(file[3]);
    if (out.version > kMaxReadVersion) throw RuleSetError("unsupported version: " + std::to_string(out.version));
    // Has to stay a named variable, since the Reader below only views it. The rules hold their own
    // copies and outlive it.
    const QByteArray body = inflateZlib(file.sliced(4));
    Reader r(body);
    const std::size_t n = r.count(r.uvarint(), 3);
    out.rules.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.rules.push_back(readRule(r, 0));
    // Leftover bytes are reported, not treated as an error, and can only be counted once the last
    // rule has been read.
    out.trailingBytes = r.remaining();
    return out;
}

}  // namespace quorvel::srs
