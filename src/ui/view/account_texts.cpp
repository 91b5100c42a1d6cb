/*
 * Chooses the account's label and subtitle from a set of state flags, splits remaining seconds
 * into days, hours and minutes, and copies text to the clipboard. The free functions hold the
 * rules; the QML-facing methods convert a map or a double and pass it on to them. In both text
 * choosers the first matching test wins, so the order of the tests is the priority.
 */
#include "account_texts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariant>
#include <algorithm>

namespace quorvel::ui {

// A disabled account outranks even lifetime access. An active one with less than a second left
// falls through to the pending trial or the "no subscription" text.
QString accessLabel(const AccessFacts& facts) {
    if (facts.accessDisabled) return QStringLiteral("Доступ отключён");
    if (facts.lifetime) return QStringLiteral("Бессрочный доступ");
    if (facts.trialActive) return QStringLiteral("Сейчас действует триал");
    if (facts.active && facts.remaining >= 1) return QStringLiteral("Подписка активна");
    if (facts.trialPending) return QStringLiteral("Триал активируется автоматически");
    return QStringLiteral("Нет активной подписки");
}

QVariantList accessTimeArgs(qint64 remainingSeconds) {
    const qint64 seconds = std::max<qint64>(0, remainingSeconds);
    // 93784 seconds give 1 day, 2 hours and 3 minutes; the odd 4 seconds are dropped. Negative
    // input counts as 0.
    return {seconds / 86400, (seconds % 86400) / 3600, (seconds % 3600) / 60};
}

Subtitle summarySubtitle(const AccessFacts& facts) {
    if (!facts.signedIn) return {QStringLiteral("Регистрация по коду из письма. Триал включится сам."), false};
    if (facts.lifetime) return {QStringLiteral("Без ограничения по времени"), false};
    if (facts.active && facts.remaining >= 1) return {QStringLiteral("Осталось"), true};
    if (facts.trialPending) return {QStringLiteral("Триал активируется автоматически"), false};
    return {QStringLiteral("Выберите подписку"), false};
}

// A missing key reads as false or 0. The cast cuts fractions, so 0.9 seconds becomes 0 and no
// longer counts as time left.
AccessFacts AccountTexts::factsOf(const QVariantMap& map) {
    AccessFacts facts;
    facts.signedIn = map.value(QStringLiteral("signedIn")).toBool();
    facts.accessDisabled = map.value(QStringLiteral("accessDisabled")).toBool();
    facts.lifetime = map.value(QStringLiteral("lifetime")).toBool();
    facts.trialActive = map.value(QStringLiteral("trialActive")).toBool();
    facts.active = map.value(QStringLiteral("active")).toBool();
    facts.trialPending = map.value(QStringLiteral("trialPending")).toBool();
    facts.remaining = qint64(map.value(QStringLiteral("remaining")).toDouble());
    return facts;
}

QString AccountTexts::accessLabel(const QVariantMap& facts) const { return ui::accessLabel(factsOf(facts)); }

QVariantList AccountTexts::accessTimeArgs(double remainingSeconds) const {
    // The ui:: prefix is needed: without it the name would find this method again and recurse
    // without end.
    return ui::accessTimeArgs(qint64(remainingSeconds));
}

QString AccountTexts::summarySubtitle(const QVariantMap& facts) const {
    const Subtitle subtitle = ui::summarySubtitle(factsOf(facts));
    return subtitle.withTime ? QString() : subtitle.source;
}

bool AccountTexts::copy(const QString& text) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    // setText reports no result, so reading the text back is how a refusal is noticed.
    return clipboard->text() == text;
}

}  // namespace quorvel::ui
