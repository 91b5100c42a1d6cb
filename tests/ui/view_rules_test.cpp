/*
 * Checks the functions that turn VPN phase, protocol, routing, traffic and subscription values
 * into what the screen shows. Each test passes plain values in and compares the returned text,
 * item list or cell geometry, so no window is involved. Most texts are compared by their Russian
 * source form with {0} placeholders, and the arguments are compared separately; one check in the
 * usage test runs source and arguments through AppStrings to get the final English sentence. The
 * tests share only the two helpers below and keep no state between them, so they can run in any
 * order.
 */
#include "ui/view/view_rules.h"

#include "l10n/app_strings.h"
#include "routing/policy/country_table.h"

#include <QCollator>
#include <QLocale>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::ui;

namespace {
// Gives UTF-8 bytes, so EXPECT_EQ compares by content with the literals in this file and prints
// readable Cyrillic when a check fails.
std::string s(const QString& text) { return text.toStdString(); }

// Callers add a "transport" object afterwards when the name should depend on it. The port is the
// same for every profile because only names are compared.
Json outbound(const char* type, const char* server, const char* tag) {
    Json o = Json::object();
    o["type"] = type;
    o["tag"] = tag;
    o["server"] = server;
    o["server_port"] = 443;
    return o;
}
}  // namespace

// The busy flag matters only for the disconnected row, where it turns "Не подключено" into
// "Подключаем…". A failed or connected phase gives the same line with and without it.
TEST(ViewRules, StatusLineByPhase) {
    struct Case {
        VpnPhase phase;
        bool busy;
        const char* status;
    };
    const Case cases[] = {
        {VpnPhase::failed, false, "Connection error"},
        {VpnPhase::failed, true, "Connection error"},
        {VpnPhase::disconnecting, false, "Disconnecting…"},
        {VpnPhase::connected, false, "Подключено"},
        {VpnPhase::connected, true, "Подключено"},
        {VpnPhase::connecting, false, "Подключаем…"},
        {VpnPhase::disconnected, true, "Подключаем…"},
        {VpnPhase::disconnected, false, "Не подключено"},
    };
    // All rows fail on the same source line, so the message adds phase and flag to tell which one
    // it was.
    for (const Case& c : cases)
        EXPECT_EQ(s(statusLine(c.phase, c.busy)), c.status) << s(vpnPhaseName(c.phase)) << " busy " << c.busy;
}

// Without a server the label depends on signedIn alone and the button leads to the account. With a
// server the phase and the busy flag choose the label, and the action is toggle unless the VPN is
// disconnecting.
TEST(ViewRules, PowerButtonLabelAndAction) {
    // The first four fields follow the argument order of powerButton, the last two are the
    // expected state.
    struct Case {
        bool server;
        bool signedIn;
        VpnPhase phase;
        bool busy;
        const char* label;
        PowerAction action;
    };
    using P = VpnPhase;
    using A = PowerAction;
    // Busy while disconnected already counts as connecting, so the button offers to cancel. Busy
    // while connected still offers to disconnect.
    const Case cases[] = {
        {false, false, P::disconnected, false, "Войти", A::openAccount},
        {false, true, P::disconnected, false, "Мой аккаунт", A::openAccount},
        {false, false, P::connected, false, "Войти", A::openAccount},
        // Disconnecting disables the button, also without a server.
        {false, false, P::disconnecting, false, "Войти", A::none},
        {false, true, P::disconnecting, false, "Мой аккаунт", A::none},
        {true, false, P::disconnecting, false, "Disconnecting…", A::none},
        {true, false, P::connected, false, "Отключить VPN", A::toggle},
        {true, false, P::connected, true, "Отключить VPN", A::toggle},
        {true, false, P::connecting, false, "Отменить подключение", A::toggle},
        {true, false, P::disconnected, true, "Отменить подключение", A::toggle},
        // After a failure the user can connect again.
        {true, false, P::failed, false, "Подключить VPN", A::toggle},
        {true, true, P::disconnected, false, "Подключить VPN", A::toggle},
    };
    for (const Case& c : cases) {
        const PowerButtonState state = powerButton(c.server, c.signedIn, c.phase, c.busy);
        EXPECT_EQ(s(state.label), c.label) << s(vpnPhaseName(c.phase)) << " server " << c.server;
        EXPECT_EQ(state.action, c.action) << s(vpnPhaseName(c.phase)) << " server " << c.server;
    }
}

// A failed phase alone leaves the settings open, but a running operation locks them again.
TEST(ViewRules, LockedWhileConnectedOrInProgress) {
    EXPECT_FALSE(locked(VpnPhase::disconnected, false));
    EXPECT_FALSE(locked(VpnPhase::failed, false));
    EXPECT_TRUE(locked(VpnPhase::failed, true));
    EXPECT_TRUE(locked(VpnPhase::connected, false));
    EXPECT_TRUE(locked(VpnPhase::connecting, false));
    EXPECT_TRUE(locked(VpnPhase::disconnecting, false));
    // Tells the two functions apart: a standing connection is locked although nothing is in
    // progress.
    EXPECT_FALSE(inProgress(VpnPhase::connected, false));
}

// Several rows can match one input, and these inputs overlap on purpose to fix which row wins.
// Waiting for release beats a running attempt, an attempt beats the protocol note, the note beats
// the connected line, and a single protocol beats the connected line too. The automatic mode text
// is what remains when none of them applies.
TEST(ViewRules, ProtocolHintFirstMatchingRow) {
    HintInput base;
    base.selectedProtocol = QStringLiteral("VLESS Reality");
    base.groupProtocolCount = 3;

    EXPECT_EQ(s(protocolHint(base).source), "В режиме «Авто» клиент переключает протокол при сбое соединения.");

    HintInput connected = base;
    connected.phase = VpnPhase::connected;
    EXPECT_EQ(s(protocolHint(connected).source), "Чтобы изменить протокол, отключите VPN.");

    // Connected and single protocol both match here. Telling the user to disconnect would be
    // pointless when there is nothing else to choose.
    HintInput single = connected;
    single.groupProtocolCount = 1;
    EXPECT_EQ(s(protocolHint(single).source), "На этом сервере пока доступен один протокол.");

    // The group count of 1 is a deliberate second match: once the attempt line drops out in the
    // cases below, the single protocol line must appear in its place.
    HintInput attempt = base;
    attempt.phase = VpnPhase::connecting;
    attempt.attempt = 2;
    attempt.attemptCount = 3;
    attempt.groupProtocolCount = 1;
    const ScreenText attemptText = protocolHint(attempt);
    EXPECT_EQ(s(attemptText.source), "Проверяем протокол {0} · попытка {1} из {2}");
    // The arguments fill the placeholders in order, so the shown line ends in "попытка 2 из 3".
    EXPECT_EQ(attemptText.args, (QVariantList{QStringLiteral("VLESS Reality"), 2, 3}));

    // The attempt line needs an attempt number and a running operation.
    HintInput noAttempt = attempt;
    noAttempt.attempt = 0;
    EXPECT_EQ(s(protocolHint(noAttempt).source), "На этом сервере пока доступен один протокол.");
    HintInput notRunning = attempt;
    notRunning.phase = VpnPhase::failed;
    EXPECT_EQ(s(protocolHint(notRunning).source), "На этом сервере пока доступен один протокол.");

    // Waiting for the server to release the previous connection wins.
    HintInput waiting = attempt;
    waiting.waitingForRelease = true;
    EXPECT_EQ(s(protocolHint(waiting).source), "Ожидаем завершения предыдущего подключения на сервере…");

    // An unencrypted protocol says so, except while an attempt is shown.
    HintInput plain = connected;
    // Built on the connected input, so the note must also displace the request to disconnect
    // first.
    plain.protocolNote = "SOCKS5 не шифрует трафик: выбирайте его только для доверенного сервера.";
    EXPECT_EQ(s(protocolHint(plain).source), "SOCKS5 не шифрует трафик: выбирайте его только для доверенного сервера.");
    HintInput plainAttempt = attempt;
    plainAttempt.protocolNote = plain.protocolNote;
    EXPECT_EQ(s(protocolHint(plainAttempt).source), "Проверяем протокол {0} · попытка {1} из {2}");
}

// The last argument of serverSubtitle is the list of offered protocols, and nullopt means that the
// list is not known. An empty list would be a different statement.
TEST(ViewRules, ServerSubtitleAndProtocolItems) {
    const QStringList offered{QStringLiteral("vless"), QStringLiteral("trojan")};
    EXPECT_EQ(s(serverSubtitle(false, {}, QStringLiteral("auto"), std::nullopt).source), "Выберите сервер");
    // In automatic mode the protocol name passed in becomes the argument, while an explicit choice
    // is shown by its own label.
    const ScreenText autoText = serverSubtitle(true, QStringLiteral("Trojan · TLS"), QStringLiteral("auto"), offered);
    EXPECT_EQ(s(autoText.source), "Авто · {0}");
    EXPECT_EQ(autoText.args, QVariantList{QStringLiteral("Trojan · TLS")});
    EXPECT_EQ(s(serverSubtitle(true, {}, QStringLiteral("trojan"), offered).source), "Trojan · TLS");
    // With no list to check against, the choice is shown as it is. The next line checks the same
    // choice against {vless, trojan} and reports it as unavailable.
    EXPECT_EQ(s(serverSubtitle(true, {}, QStringLiteral("tuic"), std::nullopt).source), "TUIC · QUIC");
    EXPECT_EQ(s(serverSubtitle(true, {}, QStringLiteral("tuic"), offered).source), "Выбранный протокол недоступен");

    // Offered protocols come in the protocol order whatever the group's order.
    const QList<ProtocolItem> items = protocolItems({QStringLiteral("trojan"), QStringLiteral("hysteria2")}, QStringLiteral("auto"));
    // The automatic entry comes first and is counted too: 1 + 2 offered protocols.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0], (ProtocolItem{QStringLiteral("auto"), QStringLiteral("Авто"), true}));
    EXPECT_EQ(s(items[1].value), "hysteria2");
    EXPECT_EQ(s(items[1].label), "Hysteria 2 · UDP / QUIC");
    EXPECT_EQ(s(items[2].value), "trojan");

    // A selected protocol that the server does not offer still gets a row, so the current choice
    // stays visible. It comes last and disabled: auto, vless, trojan and submarine make 4.
    const QList<ProtocolItem> missing = protocolItems(offered, QStringLiteral("submarine"));
    ASSERT_EQ(missing.size(), 4);
    EXPECT_EQ(missing.last(), (ProtocolItem{QStringLiteral("submarine"), QStringLiteral("Выбранный протокол недоступен"), false}));
    // An offered selection adds no extra row: auto + 2 = 3.
    EXPECT_EQ(protocolItems(offered, QStringLiteral("vless")).size(), 3);

    // The share links' protocols follow the service's, in their fixed order.
    const QList<ProtocolItem> others = protocolItems({QStringLiteral("http"), QStringLiteral("vmess"), QStringLiteral("wireguard"),
                                                      QStringLiteral("trojan"), QStringLiteral("socks"), QStringLiteral("hysteria"),
                                                      QStringLiteral("anytls")},
                                                     QStringLiteral("auto"));
    // Joining the labels lets one comparison cover their number, order and wording.
    QStringList labels;
    for (const ProtocolItem& item : others) labels << item.label;
    EXPECT_EQ(labels.join(QLatin1Char('|')), QStringLiteral("Авто|Trojan · TLS|VMess|AnyTLS|Hysteria · UDP / QUIC|WireGuard · UDP|SOCKS5|HTTP"));


    // A protocol the installed core cannot carry stays listed, disabled,
    // with a short note why.
    const QList<ProtocolItem> uncarried = protocolItems({QStringLiteral("amneziawg"), QStringLiteral("vless")},
                                                        QStringLiteral("auto"), {QStringLiteral("amneziawg")});
    // The third argument names the protocols the core cannot carry. The count shows that such a
    // protocol is not dropped from the list.
    ASSERT_EQ(uncarried.size(), 3);
    EXPECT_EQ(uncarried[1], (ProtocolItem{QStringLiteral("vless"), QStringLiteral("VLESS Reality"), true}));
    EXPECT_EQ(uncarried[2], (ProtocolItem{QStringLiteral("amneziawg"), QStringLiteral("AmneziaWG · UDP"), false,
                                          QStringLiteral("нет в VPN-модуле")}));
}

// Full mode ignores the country, even a known one. Manual mode needs only the country name and
// works without a detected code, while automatic mode without a code says that the country is
// unknown.
TEST(ViewRules, RoutingTile) {
    EXPECT_EQ(s(routingTile(RoutingMode::full, QStringLiteral("DE"), QString()).source), "Весь трафик через VPN");
    const ScreenText manual = routingTile(RoutingMode::manual, std::nullopt, QStringLiteral("Germany"));
    EXPECT_EQ(s(manual.source), "{0} — напрямую");
    EXPECT_EQ(manual.args, QVariantList{QStringLiteral("Germany")});
    EXPECT_EQ(s(routingTile(RoutingMode::automatic, QStringLiteral("DE"), QStringLiteral("Germany")).source), "{0} — напрямую");
    EXPECT_EQ(s(routingTile(RoutingMode::automatic, std::nullopt, QString()).source), "Страна не определена");
}

// Input is in milliseconds and is cut down to whole seconds, so 59'999 gives 59 and not a full
// minute. Hours keep counting past 24 and past two digits, and a negative duration becomes zero.
TEST(ViewRules, DurationFormat) {
    EXPECT_EQ(s(formatDuration(0)), "00:00:00");
    EXPECT_EQ(s(formatDuration(5'000)), "00:00:05");
    EXPECT_EQ(s(formatDuration(59'999)), "00:00:59");
    EXPECT_EQ(s(formatDuration(3'600'000)), "01:00:00");
    EXPECT_EQ(s(formatDuration(3'600'000LL * 100)), "100:00:00");
    // 25 hours and 61 seconds: the 61 seconds carry into 1 minute and 1 second, and the hours do
    // not turn into days.
    EXPECT_EQ(s(formatDuration((3600LL * 25 + 61) * 1000)), "25:01:01");
    EXPECT_EQ(s(formatDuration(-5'000)), "00:00:00");
}

TEST(ViewRules, ProtocolNamesDistinctInFirstSeenOrder) {
    const QList<ServerProfile> profiles{ServerProfile(outbound("trojan", "a.example", "A")),
                                        ServerProfile(outbound("vless", "b.example", "B")),
                                        ServerProfile(outbound("trojan", "c.example", "C")),
                                        ServerProfile(outbound("naive", "d.example", "D"))};
    // The second trojan adds nothing, and the type "naive" has no label of its own and becomes
    // "VPN". The separator also occurs inside "Trojan · TLS", so this string holds three names,
    // not four.
    EXPECT_EQ(s(protocolNames(profiles)), "Trojan · TLS · VLESS Reality · VPN");
    EXPECT_EQ(s(protocolNames({})), "");

    // A transport is part of the name.
    Json ws = outbound("vless", "e.example", "E");
    ws["transport"] = Json::object({{"type", "ws"}});
    Json grpc = outbound("vmess", "f.example", "F");
    grpc["transport"] = Json::object({{"type", "grpc"}});
    EXPECT_EQ(s(protocolNames({ServerProfile(ws), ServerProfile(grpc)})), "VLESS · WebSocket · VMess · gRPC");
}

TEST(ViewRules, CountryEntriesSortedByTheLanguagesCollation) {
    for (const char* language : {"en", "ru", "ar", "tr", "id", "vi"}) {
        const QString code = QString::fromLatin1(language);
        const QList<CountryEntry> entries = countryEntries(code);
        // Stops here on a count mismatch: a dropped country would leave the order intact and go
        // unnoticed below.
        ASSERT_EQ(entries.size(), routingCountryCodes().size()) << language;
        QCollator collator{QLocale(code)};
        // Has to match the comparison that countryEntries sorts by, or names differing in case
        // could look misplaced.
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // Comparing each neighbouring pair is enough to show that the whole list is sorted. Equal
        // names are allowed.
        for (qsizetype i = 1; i < entries.size(); ++i) {
            const QString a = routingCountryName(entries[i - 1].code, code);
            const QString b = routingCountryName(entries[i].code, code);
            EXPECT_LE(collator.compare(a, b), 0) << language << " " << s(a) << " / " << s(b);
        }
    }
    const QList<CountryEntry> en = countryEntries(QStringLiteral("en"));
    // Gives the position of a country, or en.size() when it is absent. That is why the next check
    // must hold before the result is used as an index.
    const auto at = [&](const char* country) {
        return std::find_if(en.begin(), en.end(), [&](const CountryEntry& e) { return e.code == QLatin1String(country); }) -
               en.begin();
    };
    ASSERT_LT(at("DE"), en.size());
    EXPECT_EQ(s(en[at("DE")].label), "Germany · DE");
    // Code-unit order put "Réunion" after "Rwanda" and "Åland Islands"
    // after every plain Latin name.
    EXPECT_LT(at("RE"), at("RW"));
    // "Åland Islands" sorts under A and so comes before Belgium.
    EXPECT_LT(at("AX"), at("BE"));
    EXPECT_NE(s(en.last().code), "AX");
}

TEST(ViewRules, TrafficGraphColumnsAndCells) {
    const QList<double> flat(48, 0.0);
    // Nothing to draw: no samples, or a too small area.
    EXPECT_TRUE(trafficLayout({}, QSizeF(300, 200)).cells.isEmpty());
    // A cell loses 1.5 pixels on the left and right and 2 above and below. One column of 3 pixels,
    // or 12 rows in 48 pixels (4 each), therefore leaves no area, and half a pixel more does.
    EXPECT_TRUE(trafficLayout(flat, QSizeF(3, 200)).cells.isEmpty());
    EXPECT_TRUE(trafficLayout(flat, QSizeF(300, 48)).cells.isEmpty());
    EXPECT_FALSE(trafficLayout(flat, QSizeF(3.5, 48.5)).cells.isEmpty());

    // 45 pixels: 4 columns of 12 samples; 2 samples: 2 columns.
    EXPECT_EQ(trafficLayout(flat, QSizeF(45, 120)).columns, 4);
    // There are no more columns than samples, although this width has room for 4.
    EXPECT_EQ(trafficLayout({1, 2}, QSizeF(45, 120)).columns, 2);
    EXPECT_EQ(trafficLayout(flat, QSizeF(9, 120)).columns, 1);

    // All zero: no lit cell.
    const TrafficLayout dark = trafficLayout(flat, QSizeF(45, 120));
    // Unlit cells are part of the layout too: 4 columns of 12 cells.
    EXPECT_EQ(dark.cells.size(), 4 * 12);
    EXPECT_TRUE(std::none_of(dark.cells.begin(), dark.cells.end(), [](const TrafficCell& c) { return c.lit; }));

    // Column 1 holds samples 12..23; a peak equal to the scale lights all 12
    // cells, half of the scale 6, a little above zero one.
    QList<double> samples(48, 0.0);
    // With 12 samples to a column, index 15 falls in column 1, 30 in column 2 and 47 in column 3.
    // Column 0 stays empty. 2048 / 4096 * 12 gives 6 cells.
    samples[15] = 4096;   // the scale
    samples[30] = 2048;   // half
    samples[47] = 1;      // rounds up to one cell
    const TrafficLayout layout = trafficLayout(samples, QSizeF(45, 120));
    // Cells are stored column by column, 12 to each, counted from the bottom.
    auto litIn = [&](int column) {
        int lit = 0;
        for (int j = 0; j < 12; ++j) lit += layout.cells[column * 12 + j].lit ? 1 : 0;
        return lit;
    };
    EXPECT_EQ(litIn(0), 0);
    EXPECT_EQ(litIn(1), 12);
    EXPECT_EQ(litIn(2), 6);
    EXPECT_EQ(litIn(3), 1);
    // Lit cells are the bottom ones.
    EXPECT_TRUE(layout.cells[2 * 12 + 5].lit);
    EXPECT_FALSE(layout.cells[2 * 12 + 6].lit);

    // The scale is at least 1024: a peak of 512 lights half the column.
    const TrafficLayout low = trafficLayout({512}, QSizeF(45, 120));
    int lit = 0;
    for (const TrafficCell& c : low.cells) lit += c.lit;
    EXPECT_EQ(lit, 6);

    // Geometry of cell j of column i.
    const TrafficCell& cell = layout.cells[1 * 12 + 0];
    EXPECT_DOUBLE_EQ(cell.rect.left(), 45.0 / 4 + 1.5);
    EXPECT_DOUBLE_EQ(cell.rect.right(), 2 * 45.0 / 4 - 1.5);
    EXPECT_DOUBLE_EQ(cell.rect.top(), 120 - 10 + 2);
    EXPECT_DOUBLE_EQ(cell.rect.height(), 10 - 4);
    // Cell 11 is the top one of column 0, so only the 2 pixel margin is above it.
    EXPECT_DOUBLE_EQ(layout.cells[11].rect.top(), 2);
}

TEST(ViewRules, SubscriptionUsageLines) {
    // Sizes are divided by 1024³ although the unit is written "GB".
    constexpr qint64 kGiB = 1073741824LL;
    const AppStrings english(QStringLiteral("en"));
    const AppStrings russian(QStringLiteral("ru"));
    const auto usage = [](std::optional<qint64> up, std::optional<qint64> down, std::optional<qint64> total) {
        SubscriptionUsage u;
        u.upload = up;
        u.download = down;
        u.total = total;
        return u;
    };
    // A known total alone gives no line: without upload and download there is nothing to call
    // used.
    EXPECT_EQ(usageLine(usage(std::nullopt, std::nullopt, 100 * kGiB), english), ScreenText{});
    EXPECT_EQ(usageLine(usage(kGiB / 2, 12 * kGiB, 100 * kGiB), english),
              (ScreenText{QStringLiteral("Трафик: {0} из {1}"), {QStringLiteral("12.5 GB"), QStringLiteral("100.0 GB")}}));
    // The language changes only the arguments, here the decimal comma and the unit. The source
    // text stays the same because it is the key for the later translation.
    EXPECT_EQ(usageLine(usage(kGiB / 2, 12 * kGiB, 100 * kGiB), russian),
              (ScreenText{QStringLiteral("Трафик: {0} из {1}"), {QStringLiteral("12,5 ГБ"), QStringLiteral("100,0 ГБ")}}));
    // A total of 0 or none has no limit: only what was used.
    for (const std::optional<qint64> total : {std::optional<qint64>(0), std::optional<qint64>()})
        EXPECT_EQ(usageLine(usage(0, 3 * kGiB / 2, total), english),
                  (ScreenText{QStringLiteral("Трафик: {0}"), {QStringLiteral("1.5 GB")}}));
    EXPECT_EQ(english.t(QStringLiteral("Трафик: {0} из {1}"), {QStringLiteral("12.5 GB"), QStringLiteral("100.0 GB")}),
              QStringLiteral("Traffic: 12.5 GB of 100.0 GB"));

    const Timestamp now = Timestamp::fromMillis(1700000000000LL);
    EXPECT_EQ(daysLeftLine(std::nullopt, now), ScreenText{});
    // A started day counts as a whole one: 12 days less a minute gives 12, and a single minute
    // gives 1.
    EXPECT_EQ(daysLeftLine(now.addSecs(86400 * 12 - 60), now), (ScreenText{QStringLiteral("Осталось дней: {0}"), {qint64(12)}}));
    EXPECT_EQ(daysLeftLine(now.addSecs(60), now), (ScreenText{QStringLiteral("Осталось дней: {0}"), {qint64(1)}}));
    // The moment of expiry already counts as ended, so "0 days left" does not appear.
    EXPECT_EQ(daysLeftLine(now, now), ScreenText{QStringLiteral("Подписка закончилась")});
}
