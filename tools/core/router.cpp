/*
 * Picks the outbound for a connection by testing the route rules of a JSON configuration against
 * the facts in RouteMetadata. decideRoute() takes the rules in order and passes each candidate to
 * matches(), which recurses through logical rules and ends in matchDefault() for plain ones. The
 * first match becomes a decision whose text comes from describe(); finalOutbound() fills in when
 * nothing matches or the matched rule names no outbound. The functions share no state, and they
 * read typed values without testing them first, so the configuration must have been checked
 * before.
 */
#include "core/router.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace quorvel::standin {

namespace {

// Numbers become decimal text so that ports and names can be compared alike: [80, "443"] gives
// "80" and "443". A missing key or a value that is not an array gives an empty list, and other
// element types are dropped.
QStringList texts(const Json& rule, const char* key) {
    QStringList out;
    const auto it = rule.find(key);
    if (it == rule.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.append(QString::fromStdString(v.get<std::string>()));
        else if (v.is_number()) out.append(QString::number(v.get<long long>()));
    return out;
}

bool has(const Json& rule, const char* key) { return rule.contains(key); }

bool domainSuffixMatches(const QString& host, const QString& suffix) {
    if (suffix.startsWith(QLatin1Char('.'))) return host.endsWith(suffix, Qt::CaseInsensitive);
    return host.compare(suffix, Qt::CaseInsensitive) == 0 || host.endsWith(QLatin1Char('.') + suffix, Qt::CaseInsensitive);
}

// Both ends are inclusive and either may be left open: "1000:" means 1000 to 65535 and ":1023"
// means 0 to 1023. Text without a colon matches nothing.
bool portRangeMatches(quint16 port, const QString& range) {
    const qsizetype colon = range.indexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    const QString from = range.left(colon);
    const QString to = range.mid(colon + 1);
    const int low = from.isEmpty() ? 0 : from.toInt();
    const int high = to.isEmpty() ? 65535 : to.toInt();
    return port >= low && port <= high;
}

// The host must be an IP literal; names are not resolved here and give false.
bool addressInList(const QString& host, const QStringList& cidrs) {
    QHostAddress address;
    if (!address.setAddress(host)) return false;
    for (const QString& cidr : cidrs) {
        const auto subnet = cidr.contains(QLatin1Char('/')) ? QHostAddress::parseSubnet(cidr)
                                                            : QHostAddress::parseSubnet(cidr + (cidr.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32")));
        // parseSubnet() gives a null address for text it cannot read; that entry is skipped and
        // the rest of the list still counts.
        if (subnet.first.isNull()) continue;
        if (address.isInSubnet(subnet)) return true;
    }
    return false;
}

// Items of different groups must all hold, while the values inside one item are alternatives. Each
// group that fails returns early, so a rule with no conditions at all matches every connection.
bool matchDefault(const Json& rule, const RouteMetadata& m) {
    QHostAddress ip;
    const bool isIp = ip.setAddress(m.host);
    // Destination address group: any item of the group may match.
    bool destinationItems = false, destinationMatch = false;
    auto destination = [&](bool present, bool match) {
        destinationItems = destinationItems || present;
        destinationMatch = destinationMatch || (present && match);
    };
    if (has(rule, "domain"))
        destination(true, !isIp && texts(rule, "domain").contains(m.host, Qt::CaseInsensitive));
    if (has(rule, "domain_suffix")) {
        bool any = false;
        for (const QString& s : texts(rule, "domain_suffix")) any = any || (!isIp && domainSuffixMatches(m.host, s));
        destination(true, any);
    }
    if (has(rule, "domain_keyword")) {
        bool any = false;
        // The isIp test keeps literals away from the domain items; otherwise the keyword "10"
        // would match the address 10.0.0.5.
        for (const QString& k : texts(rule, "domain_keyword")) any = any || (!isIp && m.host.contains(k, Qt::CaseInsensitive));
        destination(true, any);
    }
    if (has(rule, "domain_regex")) {
        bool any = false;
        for (const QString& r : texts(rule, "domain_regex"))
            any = any || (!isIp && QRegularExpression(r).match(m.host).hasMatch());
        destination(true, any);
    }
    if (has(rule, "ip_cidr")) destination(true, isIp && addressInList(m.host, texts(rule, "ip_cidr")));
    // The item compares two booleans, so the value false matches public addresses and also domain
    // names.
    if (has(rule, "ip_is_private")) destination(true, rule["ip_is_private"].get<bool>() == (isIp && isPrivateAddress(m.host)));
    if (has(rule, "rule_set")) destination(true, false);  // rule-set contents are not read at run time
    if (destinationItems && !destinationMatch) return false;

    // Both keys form one group: a hit in either is enough, and an absent key just adds an empty
    // list. Ports are compared as text because texts() returns decimal strings.
    if (has(rule, "port") || has(rule, "port_range")) {
        bool any = texts(rule, "port").contains(QString::number(m.port));
        for (const QString& r : texts(rule, "port_range")) any = any || portRangeMatches(m.port, r);
        if (!any) return false;
    }
    if (has(rule, "inbound") && !texts(rule, "inbound").contains(m.inboundTag)) return false;
    if (has(rule, "network") && !texts(rule, "network").contains(m.network)) return false;
    if (has(rule, "auth_user") && !texts(rule, "auth_user").contains(m.authUser)) return false;
    // Only a literal has a version here, so a domain name fails this item whichever version is
    // asked for.
    if (has(rule, "ip_version")) {
        if (!isIp) return false;
        const int version = ip.protocol() == QAbstractSocket::IPv6Protocol ? 6 : 4;
        if (rule["ip_version"].get<int>() != version) return false;
    }
    // The mode is fixed to "Rule", in any letter case; a rule bound to another mode does not
    // match.
    if (has(rule, "clash_mode") && QString::fromStdString(rule["clash_mode"].get<std::string>()).compare(QLatin1String("Rule"), Qt::CaseInsensitive) != 0)
        return false;
    // Items the stand-in has no facts for never match.
    for (const char* unknown : {"protocol", "client", "source_ip_cidr", "source_ip_is_private", "source_port", "source_port_range",
                                "process_name", "process_path", "process_path_regex", "package_name", "user", "user_id",
                                "network_type", "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid",
                                "interface_address", "network_interface_address", "default_interface_address", "preferred_by"})
        if (has(rule, unknown)) return false;
    return true;
}

// "and" starts from true and stops at the first miss, so an empty list matches; any other mode
// starts from false and stops at the first hit, so an empty list does not.
bool matches(const Json& rule, const RouteMetadata& m) {
    bool result;
    if (rule.value("type", std::string()) == "logical") {
        const bool all = rule.value("mode", std::string()) == "and";
        result = all;
        for (const auto& sub : rule["rules"]) {
            const bool r = matches(sub, m);
            if (all && !r) { result = false; break; }
            if (!all && r) { result = true; break; }
        }
    } else {
        result = matchDefault(rule, m);
    }
    // Inversion comes last and at each nesting level. It also flips a miss caused by an item
    // without facts: a rule with just "process_name" and invert matches every connection.
    return rule.value("invert", false) ? !result : result;
}

// Lists the conditions as key=JSON pairs, for example port=[443]. The action and its options are
// left out because decideRoute() appends the outcome itself.
QString describe(const Json& rule) {
    QStringList parts;
    for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (it.key() == "action" || it.key() == "outbound" || it.key() == "method" || it.key() == "no_drop") continue;
        parts.append(QString::fromStdString(it.key() + "=" + it.value().dump()));
    }
    return parts.join(QLatin1Char(' '));
}

}  // namespace

bool isPrivateAddress(const QString& host) {
    return addressInList(host, {QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
                                QStringLiteral("127.0.0.0/8"), QStringLiteral("169.254.0.0/16"), QStringLiteral("100.64.0.0/10"),
                                QStringLiteral("0.0.0.0/32"), QStringLiteral("::1/128"), QStringLiteral("fc00::/7"),
                                QStringLiteral("fe80::/10"), QStringLiteral("::/128")});
}

// A "final" entry wins, then the first outbound, then the first endpoint, then "direct". A first
// entry without a tag ends the search with an empty text.
QString finalOutbound(const Json& config) {
    const auto route = config.find("route");
    if (route != config.end() && route->contains("final")) return QString::fromStdString((*route)["final"].get<std::string>());
    for (const char* section : {"outbounds", "endpoints"}) {
        const auto list = config.find(section);
        if (list != config.end() && !list->empty()) return QString::fromStdString(list->at(0).value("tag", std::string()));
    }
    return QStringLiteral("direct");
}

RouteDecision decideRoute(const Json& config, const RouteMetadata& metadata) {
    const auto route = config.find("route");
    if (route != config.end() && route->contains("rules")) {
        for (const auto& rule : (*route)["rules"]) {
            // A rule without an action counts as "route".
            const std::string action = rule.value("action", std::string("route"));
            if (action == "sniff" || action == "resolve" || action == "route-options") continue;
            if (!matches(rule, metadata)) continue;
            RouteDecision d;
            if (action == "route" || action == "bypass") {
                d.outbound = QString::fromStdString(rule.value("outbound", std::string()));
                // Filled in before the text is built, so the description names the outbound really
                // used, as in "port=[443] => route(proxy)".
                if (d.outbound.isEmpty()) d.outbound = finalOutbound(config);
                d.rule = describe(rule) + QStringLiteral(" => route(%1)").arg(d.outbound);
            } else {
                // reject, and hijack-dns for a TCP stream the stand-in cannot answer.
                d.reject = true;
                // The outbound stays empty on this path, so callers have to look at reject first.
                d.rule = describe(rule) + QStringLiteral(" => %1").arg(QString::fromStdString(action));
            }
            return d;
        }
    }
    RouteDecision d;
    d.outbound = finalOutbound(config);
    d.rule = QStringLiteral("final");
    return d;
}

}  // namespace quorvel::standin
