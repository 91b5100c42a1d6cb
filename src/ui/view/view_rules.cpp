/*
 * Maps the controller's state to the texts, actions and geometry that the home screen shows. The
 * functions keep no state, and each result follows from the arguments and the lookup tables they
 * call. Most are chains of conditions in which the first match wins, so the order of the checks is
 * part of the rule. Texts with placeholders carry their arguments separately, for the screens to
 * fill in after translating.
 */
#include "ui/view/view_rules.h"

#include "l10n/app_strings.h"

#include <QCollator>
#include <QLocale>

#include "routing/policy/country_table.h"

#include <QCollator>
#include <QLocale>
#include <QtMath>
#include <algorithm>

namespace quorvel::ui {

bool inProgress(VpnPhase phase, bool busy) {
    return phase == VpnPhase::connecting || phase == VpnPhase::disconnecting || busy;
}

bool locked(VpnPhase phase, bool busy) { return inProgress(phase, busy) || phase == VpnPhase::connected; }

QString statusLine(VpnPhase phase, bool busy) {
    // Failed and connected outrank busy, and disconnecting must precede the inProgress() check,
    // which is true for it as well and would report connecting.
    if (phase == VpnPhase::failed) return QStringLiteral("Connection error");
    if (phase == VpnPhase::disconnecting) return QStringLiteral("Disconnecting…");
    if (phase == VpnPhase::connected) return QStringLiteral("Подключено");
    if (inProgress(phase, busy)) return QStringLiteral("Подключаем…");
    return QStringLiteral("Не подключено");
}

PowerButtonState powerButton(bool serverSelected, bool signedIn, VpnPhase phase, bool busy) {
    const QString account = signedIn ? QStringLiteral("Мой аккаунт") : QStringLiteral("Войти");
    // While disconnecting nothing can be pressed, whatever the label.
    if (phase == VpnPhase::disconnecting)
        return {serverSelected ? QStringLiteral("Disconnecting…") : account, PowerAction::none};
    // Without a server the button leads to the account in every remaining phase, even when
    // connected.
    if (!serverSelected) return {account, PowerAction::openAccount};
    // Checked before inProgress(), so a busy connected state still offers to disconnect.
    if (phase == VpnPhase::connected) return {QStringLiteral("Отключить VPN"), PowerAction::toggle};
    if (inProgress(phase, busy)) return {QStringLiteral("Отменить подключение"), PowerAction::toggle};
    return {QStringLiteral("Подключить VPN"), PowerAction::toggle};
}

ScreenText serverSubtitle(bool profileSelected, const QString& selectedProtocol, const QString& preference,
                          const std::optional<QStringList>& groupProtocols) {
    if (!profileSelected) return {QStringLiteral("Выберите сервер"), {}};
    if (preference == QLatin1String("auto")) return {QStringLiteral("Авто · {0}"), {selectedProtocol}};
    // Without a selected group there is nothing to check the preference against, so it is shown as
    // it is.
    if (!groupProtocols || groupProtocols->contains(preference)) return {protocolDisplayName(preference), {}};
    return {QStringLiteral("Выбранный протокол недоступен"), {}};
}

QList<ProtocolItem> protocolItems(const QStringList& groupProtocols, const QString& preference,
                                  const QStringList& uncarried) {
    QList<ProtocolItem> items{{QStringLiteral("auto"), QStringLiteral("Авто"), true}};
    // Walking the fixed order, not the group's own, keeps the selector stable and leaves out
    // identifiers that protocolOrder() does not list.
    for (const QString& protocol : protocolOrder()) {
        if (!groupProtocols.contains(protocol)) continue;
        if (uncarried.contains(protocol))
            items.append({protocol, protocolDisplayName(protocol), false, QStringLiteral("нет в VPN-модуле")});
        else
            items.append({protocol, protocolDisplayName(protocol), true});
    }
    // Keeps the current preference visible in the selector although this group cannot serve it.
    if (preference != QLatin1String("auto") && !groupProtocols.contains(preference))
        items.append({preference, QStringLiteral("Выбранный протокол недоступен"), false});
    return items;
}

ScreenText protocolHint(const HintInput& in) {
    if (in.waitingForRelease) return {QStringLiteral("Ожидаем завершения предыдущего подключения на сервере…"), {}};
    // Before the first attempt is counted, attempt is 0 and the hint falls through to the general
    // ones below.
    if (inProgress(in.phase, in.busy) && in.attempt >= 1)
        return {QStringLiteral("Проверяем протокол {0} · попытка {1} из {2}"),
                {in.selectedProtocol, in.attempt, in.attemptCount}};
    if (in.protocolNote) return {QString::fromUtf8(in.protocolNote), {}};
    if (in.groupProtocolCount == 1) return {QStringLiteral("На этом сервере пока доступен один протокол."), {}};
    if (in.phase == VpnPhase::connected) return {QStringLiteral("Чтобы изменить протокол, отключите VPN."), {}};
    return {QStringLiteral("В режиме «Авто» клиент переключает протокол при сбое соединения."), {}};
}

ScreenText routingTile(RoutingMode mode, const std::optional<QString>& detectedCountry, const QString& label) {
    if (mode == RoutingMode::full) return {QStringLiteral("Весь трафик через VPN"), {}};
    // Manual mode needs no detected country; any other mode except full does.
    if (mode == RoutingMode::manual || detectedCountry) return {QStringLiteral("{0} — напрямую"), {label}};
    return {QStringLiteral("Страна не определена"), {}};
}

QString protocolNames(const QList<ServerProfile>& profiles) {
    QStringList names;
    for (const ServerProfile& profile : profiles) {
        const QString name = profile.protocol();
        if (!names.contains(name)) names.append(name);
    }
    return names.join(QStringLiteral(" · "));
}

QString formatDuration(qint64 milliseconds) {
    // Fractions of a second are dropped and negative input counts as zero. 3725000 ms is 3725 s,
    // which gives "01:02:05".
    const qint64 total = std::max<qint64>(0, milliseconds / 1000);
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    const auto two = [](qint64 value) { return QString::number(value).rightJustified(2, QLatin1Char('0')); };
    return two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(seconds);
}

QList<CountryEntry> countryEntries(const QString& language) {
    QList<std::pair<QString, QString>> named;  // name, code
    for (const QString& code : routingCountryCodes()) named.append({routingCountryName(code, language), code});
    // In the order a reader of the language expects ("Réunion" before
    // "Rwanda", "Åland Islands" among the A names): the language's collation,
    // not the texts' code units.
    QCollator collator{QLocale(language)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Names that compare equal stay in the order of routingCountryCodes().
    std::stable_sort(named.begin(), named.end(),
                     [&collator](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    QList<CountryEntry> entries;
    entries.reserve(named.size());
    for (const auto& [name, code] : named) entries.append({code, name + QStringLiteral(" · ") + code});
    return entries;
}

TrafficLayout trafficLayout(const QList<double>& samples, const QSizeF& size) {
    TrafficLayout layout;
    const qsizetype n = samples.size();
    const double width = size.width();
    const double height = size.height();
    // The limits keep cells positive after the gaps are taken off: 3 from each column's width and
    // 4 from each of the 12 cell heights (48 / 12 = 4). The check for no samples also protects
    // max_element below.
    if (n == 0 || width <= 3 || height <= 48) return layout;

    // Columns are at least 10 wide where the width allows, and never outnumber the samples, so
    // each column has at least one.
    const int columns = int(std::clamp<qint64>(qint64(std::floor(width / 10)), 1, n));
    const double columnWidth = width / columns;
    // The floor of 1024 keeps a nearly idle connection from filling the graph.
    const double scale = std::max(1024.0, *std::max_element(samples.begin(), samples.end()));
    constexpr int kCells = 12;
    const double cellStep = height / kCells;

    layout.columns = columns;
    layout.cells.reserve(columns * kCells);
    for (int i = 0; i < columns; ++i) {
        // Integer bounds split the samples without gaps or overlap: 10 samples in 4 columns give
        // 0–2, 2–5, 5–7 and 7–10, the end excluded.
        const qsizetype from = (qsizetype(i) * n) / columns;
        const qsizetype to = (qsizetype(i + 1) * n) / columns;
        double peak = 0;
        for (qsizetype k = from; k < to; ++k) peak = std::max(peak, samples[k]);
        // Rounding up lights at least one cell for any traffic. At a scale of 1024 a peak of 100
        // gives 1.17, so 2 cells; a peak equal to the scale lights all 12.
        const int lit = int(std::ceil(peak / scale * kCells));
        const double left = i * columnWidth + 1.5;
        const double right = (i + 1) * columnWidth - 1.5;
        for (int j = 0; j < kCells; ++j) {
            // Counted from the bottom, as y grows downward. At height 120 the step is 10, so cell
            // 0 starts at 112 and is 6 high.
            const double top = height - (j + 1) * cellStep + 2;
            layout.cells.append({QRectF(left, top, right - left, cellStep - 4), j < lit});
        }
    }
    return layout;
}

ScreenText usageLine(const SubscriptionUsage& usage, const AppStrings& strings) {
    const std::optional<qint64> used = usage.used();
    if (!used) return {};
    const QString usedText = strings.bytes(double(*used));
    if (!usage.limited()) return {QStringLiteral("Трафик: {0}"), {usedText}};
    // Reads total unchecked, so limited() may be true only when total has a value.
    return {QStringLiteral("Трафик: {0} из {1}"), {usedText, strings.bytes(double(*usage.total))}};
}

ScreenText daysLeftLine(const std::optional<Timestamp>& expiresAt, const Timestamp& now) {
    if (!expiresAt) return {};
    // An end equal to now already counts as over, so daysLeft() is asked only about a future end.
    if (*expiresAt <= now) return {QStringLiteral("Подписка закончилась"), {}};
    return {QStringLiteral("Осталось дней: {0}"), {daysLeft(*expiresAt, now)}};
}

}  // namespace quorvel::ui
