/*
 * Keeps one language's interface texts in a QObject and lets a screen object locate the texts
 * meant for it. attach stores a guarded pointer in a dynamic property of the scope; find walks
 * outwards from a position through enclosing, asks attachedTo at each step and ends at the
 * application object. Translating is handed on to AppStrings and the quorvel functions.
 */
#include "l10n/localized_strings.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

namespace quorvel {

namespace {

constexpr char kAttachedProperty[] = "_quorvelStrings";

const LocalizedStrings* attachedTo(const QObject* object) {
    if (auto* self = qobject_cast<const LocalizedStrings*>(object)) return self;
    const QVariant value = object->property(kAttachedProperty);
    if (!value.isValid()) return nullptr;
    // The QPointer turns null once the attached strings are destroyed, so a stale attachment reads
    // as none and the search moves on outwards.
    return qobject_cast<const LocalizedStrings*>(value.value<QPointer<QObject>>().data());
}

// The visual parent where the object declares one (Qt Quick items, popups),
// else the owning parent.
const QObject* enclosing(const QObject* object) {
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty("parent");
    if (index >= 0) {
        const QMetaProperty property = meta->property(index);
        if (property.metaType().flags() & QMetaType::PointerToQObject) {
            if (QObject* visual = property.read(object).value<QObject*>()) return visual;
        }
    }
    return object->parent();
}

}  // namespace

LocalizedStrings::LocalizedStrings(QObject* parent) : QObject(parent) {}

LocalizedStrings::LocalizedStrings(const QString& language, QObject* parent)
    : QObject(parent), strings_(language) {}

void LocalizedStrings::setLanguage(const QString& code) {
    if (!isSupportedLanguage(code)) {
        qWarning("Interface texts: unsupported language code \"%s\" ignored", qUtf8Printable(code));
        return;
    }
    if (code == strings_.language()) return;
    // The texts are replaced before the signal, so bindings that re-evaluate on it already read
    // the new language.
    strings_ = AppStrings(code);
    emit languageChanged();
}

QString LocalizedStrings::languageName() const { return quorvel::languageName(strings_.language()); }

QVariantList LocalizedStrings::languages() const {
    QVariantList list;
    for (const auto& language : supportedLanguages()) {
        list.append(QVariantMap{{QStringLiteral("code"), language.code}, {QStringLiteral("name"), language.name}});
    }
    return list;
}

QString LocalizedStrings::t(const QString& source, const QVariantList& args) const {
    return strings_.t(source, args);
}

QString LocalizedStrings::tr(QObject* position, const QString& source, const QVariantList& args) const {
    return quorvel::tr(position, source, args);
}

QString LocalizedStrings::russianPlural(qint64 count, const QString& one, const QString& few,
                                        const QString& many) const {
    return quorvel::russianPlural(count, one, few, many);
}

void LocalizedStrings::attach(QObject* scope, LocalizedStrings* strings) {
    if (!scope) return;
    // Null strings store an empty pointer, which attachedTo reads as nothing attached: this
    // detaches the scope.
    scope->setProperty(kAttachedProperty, QVariant::fromValue(QPointer<QObject>(strings)));
}

const LocalizedStrings* LocalizedStrings::find(const QObject* position) {
    // Visual and owning parents are mixed on the way out, so the chain can loop, for example when
    // A sits visually in B while B is owned by A; the set ends such a walk.
    QSet<const QObject*> seen;
    for (const QObject* object = position; object && !seen.contains(object); object = enclosing(object)) {
        seen.insert(object);
        if (const LocalizedStrings* strings = attachedTo(object)) return strings;
    }
    if (const QObject* app = QCoreApplication::instance()) return attachedTo(app);
    return nullptr;
}

}  // namespace quorvel
