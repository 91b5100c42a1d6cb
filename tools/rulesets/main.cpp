// quorvel-rulesets: builds the packaged routing folder (network and site rule
// sets, manifest and manifest pin) from the pinned inputs under data/, and
// prints rule-set files as JSON.
//
//   quorvel-rulesets build --data DIR --out DIR [--pin-header FILE]
//   quorvel-rulesets dump FILE.srs
#include "asset_sources.h"
#include "srs.h"

#include "common/json.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

using namespace quorvel;

namespace {

// Returns 2 so that callers can hand it straight back as the exit status, which keeps a wrong
// command line apart from a failed run, which gives 1.
int usage() {
    std::fputs("usage: quorvel-rulesets build --data DIR --out DIR [--pin-header FILE]\n"
               "       quorvel-rulesets dump FILE.srs\n",
               stderr);
    return 2;
}

Json stringsJson(const QStringList& list) {
    Json out = Json::array();
    for (const QString& s : list) out.push_back(toStd(s));
    return out;
}

// Recurses through logical rules, which return early with just type, mode, rules and invert. A
// default rule has no "type" key and leaves out empty items, so an absent key means the item was
// not set. Codes in skippedItems are not printed.
Json ruleJson(const srs::Rule& rule) {
    Json out = Json::object();
    if (rule.kind == srs::Rule::Kind::Logical) {
        out["type"] = "logical";
        out["mode"] = rule.mode == srs::Rule::Mode::And ? "and" : "or";
        out["rules"] = Json::array();
        for (const srs::Rule& sub : rule.rules) out["rules"].push_back(ruleJson(sub));
        out["invert"] = rule.invert;
        return out;
    }
    auto strings = [&](const char* key, const QStringList& list) {
        if (!list.isEmpty()) out[key] = stringsJson(list);
    };
    // Takes both the 8-bit and the 16-bit lists, hence the auto parameter. The cast to int gives
    // the JSON value one integer type for both.
    auto numbers = [&](const char* key, const auto& list) {
        if (list.isEmpty()) return;
        out[key] = Json::array();
        for (auto v : list) out[key].push_back(int(v));
    };
    numbers("query_type", rule.queryType);
    strings("network", rule.network);
    strings("domain", rule.domain);
    strings("domain_suffix", rule.domainSuffix);
    strings("domain_keyword", rule.domainKeyword);
    strings("domain_regex", rule.domainRegex);
    if (!rule.sourceIpCidr.empty()) out["source_ip_cidr"] = stringsJson(srs::rangesToCidrs(rule.sourceIpCidr));
    if (!rule.ipCidr.empty()) out["ip_cidr"] = stringsJson(srs::rangesToCidrs(rule.ipCidr));
    numbers("source_port", rule.sourcePort);
    strings("source_port_range", rule.sourcePortRange);
    numbers("port", rule.port);
    strings("port_range", rule.portRange);
    strings("process_name", rule.processName);
    strings("process_path", rule.processPath);
    strings("process_path_regex", rule.processPathRegex);
    strings("package_name", rule.packageName);
    numbers("network_type", rule.networkType);
    if (rule.networkIsExpensive) out["network_is_expensive"] = true;
    if (rule.networkIsConstrained) out["network_is_constrained"] = true;
    strings("wifi_ssid", rule.wifiSsid);
    strings("wifi_bssid", rule.wifiBssid);
    out["invert"] = rule.invert;
    return out;
}

int build(const QStringList& args) {
    QString data, out, pinPath;
    // Options are read as name and value pairs, and a repeated option keeps its last value. The
    // bound i + 1 stops before a name without a value, so args[i + 1] always exists.
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--data")) {
            data = args[i + 1];
        } else if (args[i] == QLatin1String("--out")) {
            out = args[i + 1];
        } else if (args[i] == QLatin1String("--pin-header")) {
            pinPath = args[i + 1];
        } else {
            return usage();
        }
    }
    // An odd count means a value is missing. With "--data d --out" the loop handles the first pair
    // only, and the remainder 3 % 2 = 1 leads to the usage text.
    if (args.size() % 2 != 0 || data.isEmpty() || out.isEmpty()) return usage();
    // The pin is the result of writing the folder, so the header that carries it can only be
    // produced afterwards.
    const QString pin = rulesets::writeRoutingFolder(data, out);
    if (!pinPath.isEmpty()) rulesets::writeFileWhole(pinPath, rulesets::pinHeader(pin));
    std::printf("manifest pin %s\n", qPrintable(pin));
    return 0;
}

int dump(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    // A malformed file makes this throw RuleSetError, which main turns into a message and status
    // 1, so nothing is printed to stdout for it.
    const srs::RuleSet set = srs::readRuleSet(file.readAll());
    Json out = Json::object();
    out["version"] = set.version;
    out["rules"] = Json::array();
    for (const srs::Rule& rule : set.rules) out["rules"].push_back(ruleJson(rule));
    out["trailing"] = set.trailingBytes;
    std::printf("%s\n", compactJson(out).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage();
    // RuleSetError derives from std::runtime_error and so ends up in the handler below. A command
    // that matches neither line, or a dump without exactly one path, falls through to the usage
    // text.
    try {
        if (args[0] == QLatin1String("build")) return build(args.mid(1));
        if (args[0] == QLatin1String("dump") && args.size() == 2) return dump(args[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-rulesets: %s\n", e.what());
        return 1;
    }
    return usage();
}
