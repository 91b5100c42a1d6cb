// Stand-in for the proxy core "sing-box": the same command line ("version",
// "check -c PATH", "run -c PATH"), the same configuration format and the same
// local control API, so that the client can be tested and demonstrated
// against a real separate process. README.md describes what it does and the
// environment variables that steer it.
#include "core/config_check.h"
#include "core/core_run.h"
#include "core/faults.h"
#include "core/version_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstdio>

using namespace quorvel::standin;

namespace {

// The flush after each write makes the text reach a reader at once, even when the stream is a pipe
// and the process ends abruptly soon after.
void printErr(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void printOut(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Joins both lines before writing, so the warning comes first and the pair goes out in one call.
// Without a warning, a message "x" gives just "FATAL[0000] x" and a line end.
void printProblem(const CheckProblem& problem) {
    QString out;
    if (!problem.warning.isEmpty()) out += QStringLiteral("ERROR[0000] ") + problem.warning + QLatin1Char('\n');
    out += QStringLiteral("FATAL[0000] ") + problem.message + QLatin1Char('\n');
    printErr(out);
}

// Only a code of 0 lets the version text through; any other number is returned as the exit status
// after an error line. The rest list holds the arguments main did not use itself, so "-n" works
// before or after the command word.
int version(const QStringList& rest) {
    const qint64 code = Faults::integer("QUORVEL_CORE_VERSION_EXIT", 0);
    if (code != 0) {
        printErr(QStringLiteral("FATAL[0000] version: failure injected\n"));
        return int(code);
    }
    if (rest.contains(QStringLiteral("-n")) || rest.contains(QStringLiteral("--name")))
        printOut(coreVersion() + buildSuffix() + QLatin1Char('\n'));
    else
        printOut(versionText());
    return 0;
}

// Prints nothing and returns 0 when the configuration passes. An injected failure is reported
// before the path is touched, so it works even when the file does not exist.
int check(const QString& configPath, const QString& workingDir) {
    if (const auto failure = Faults::value("QUORVEL_CORE_CHECK_FAIL")) {
        printProblem({*failure, {}});
        return 1;
    }
    QFile file(configPath);
    // The word "stdin" selects standard input, so a file of that name has to be given as
    // "./stdin".
    const bool opened = configPath == QLatin1String("stdin") ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
    if (!opened) {
        printProblem({QStringLiteral("read config at %1: open %1: no such file or directory").arg(configPath), {}});
        return 1;
    }
    // The result holds either a CheckProblem or a success value; only the first matters here and
    // the second is dropped.
    const auto result = checkConfigText(file.readAll(), checkSettingsFromEnvironment(configPath, workingDir));
    if (const auto* problem = std::get_if<CheckProblem>(&result)) {
        printProblem(*problem);
        return 1;
    }
    return 0;
}

}  // namespace

// Parses all arguments first, then changes directory, then picks the command. The change must come
// before any configuration is opened, because a relative path counts from the new directory: "-D
// /tmp/w -c a.json" opens /tmp/w/a.json.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList configs;
    QString command;
    QStringList rest;
    QString directory;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Accepts "-c x" and "-c=x". In the first form it advances i, so that x is not taken for
        // the command on the next pass. A flag at the very end yields an empty string, and an
        // argument that is not this flag yields nullopt.
        auto value = [&](const QString& flag) -> std::optional<QString> {
            if (a == flag) {
                if (i + 1 >= args.size()) return QString();
                return args[++i];
            }
            if (a.startsWith(flag + QLatin1Char('='))) return a.mid(flag.size() + 1);
            return std::nullopt;
        };
        // The value form needs "=" right after the flag, so "--config-directory=x" is not mistaken
        // for "--config" and falls through to the refusal below.
        if (auto v = value(QStringLiteral("-c")); v) configs.append(*v);
        else if (auto v2 = value(QStringLiteral("--config")); v2) configs.append(*v2);
        else if (auto v3 = value(QStringLiteral("-D")); v3) directory = *v3;
        else if (auto v4 = value(QStringLiteral("--directory")); v4) directory = *v4;
        else if (a == QLatin1String("-C") || a.startsWith(QLatin1String("--config-directory"))) {
            printErr(QStringLiteral("FATAL[0000] this core reads one configuration file given with -c\n"));
            return 1;
        } else if (a == QLatin1String("--disable-color")) continue;
        else if (command.isEmpty() && !a.startsWith(QLatin1Char('-'))) command = a;
        else rest.append(a);
    }
    // Missing directories are created, parents included. The result of mkpath is not looked at
    // because setCurrent fails for a directory that cannot be used.
    if (!directory.isEmpty()) {
        QDir().mkpath(directory);
        if (!QDir::setCurrent(directory)) {
            printErr(QStringLiteral("FATAL[0000] chdir %1: no such file or directory\n").arg(directory));
            return 1;
        }
    }
    if (configs.size() > 1) {
        printErr(QStringLiteral("FATAL[0000] this core reads one configuration file given with -c\n"));
        return 1;
    }
    const QString configPath = configs.isEmpty() ? QStringLiteral("config.json") : configs.first();
    // Read after the directory change, so it is the absolute form of what -D named.
    const QString workingDir = QDir::currentPath();

    // Only version looks at the leftover arguments; for the other commands unknown options and
    // extra words have no effect.
    if (command == QLatin1String("version")) return version(rest);
    if (command == QLatin1String("check")) return check(configPath, workingDir);
    if (command == QLatin1String("run")) return runCore(configPath, workingDir);
    if (command.isEmpty() || command == QLatin1String("help")) {
        printOut(QStringLiteral("Usage:\n  sing-box [command]\n\nAvailable Commands:\n  check       Check configuration\n"
                                "  run         Run service\n  version     Print current version of sing-box\n\n"
                                "Flags:\n  -c, --config stringArray   set configuration file path\n"
                                "  -D, --directory string     set working directory\n"
                                "      --disable-color        disable color output\n"));
        return command.isEmpty() ? 0 : 0;
    }
    printErr(QStringLiteral("Error: unknown command \"%1\" for \"sing-box\"\n").arg(command));
    return 1;
}
