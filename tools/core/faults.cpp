/*
 * Looks up behaviour switches, the faults file ahead of the environment; the typed getters build
 * on value() and return their fallback when it finds nothing, integer() and number() also when the
 * text does not parse.
 */
#include "core/faults.h"

#include <QFile>
#include <QStringList>

namespace quorvel::standin {

namespace {

// A file that cannot be opened counts as having no entries, so the environment decides.
std::optional<QString> fromFile(const QString& name) {
    const QString path = qEnvironmentVariable("QUORVEL_CORE_FAULTS_FILE");
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    std::optional<QString> found;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || eq <= 0) continue;
        // Later lines win, and only the first "=" splits: "A=b=c" gives A the value "b=c".
        if (line.left(eq).trimmed() == name) found = line.mid(eq + 1).trimmed();
    }
    return found;
}

}  // namespace

std::optional<QString> Faults::value(const char* name) {
    const QString key = QString::fromLatin1(name);
    // An empty entry such as "NAME=" is still a value and hides the environment variable;
    // integer() then returns its fallback.
    if (auto v = fromFile(key)) return v;
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qEnvironmentVariable(name);
}

QString Faults::text(const char* name, const QString& fallback) { return value(name).value_or(fallback); }

qint64 Faults::integer(const char* name, qint64 fallback) {
    const auto v = value(name);
    if (!v) return fallback;
    bool ok = false;
    const qint64 n = v->toLongLong(&ok);
    return ok ? n : fallback;
}

double Faults::number(const char* name, double fallback) {
    const auto v = value(name);
    if (!v) return fallback;
    bool ok = false;
    const double n = v->toDouble(&ok);
    return ok ? n : fallback;
}

}  // namespace quorvel::standin
