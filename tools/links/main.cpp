// quorvel-links: prints what the client reads from a share link or a
// subscription body.
//
//   quorvel-links link '<share link>'
//   quorvel-links subscription [--explain] < body
//
// Records are printed as compact JSON, one a line. A link that cannot be read
// prints its error text on stderr and exits with 1. With --explain every
// skipped line or element is also written to stderr with its reason, in body
// order.
#include "common/errors.h"
#include "singbox/share_link.h"
#include "singbox/subscription_content.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstring>

using namespace quorvel;

namespace {

// Records go out through the standard output's own buffer, one write for
// many lines; an explanation on stderr first flushes what came before it, so
// the two streams keep body order on a terminal.
void writeLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    if (stream == stderr) std::fflush(stdout);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

int usage() {
    std::fputs("usage: quorvel-links link '<share link>'\n"
               "       quorvel-links subscription [--explain] < body\n",
               stderr);
    return 2;
}

int readLink(const QString& link) {
    try {
        writeLine(stdout, parseShareLink(link).toJson());
        return 0;
    } catch (const FormatError& e) {
        writeLine(stderr, e.message());
        return 1;
    }
}

int readSubscription(bool explain) {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        std::fputs("quorvel-links: cannot read standard input\n", stderr);
        return 2;
    }
    const QString body = QString::fromUtf8(input.readAll());
    QList<SkippedEntry> skipped;
    const QList<SingBoxOutbound> records = parseSubscriptionContent(body, explain ? &skipped : nullptr);
    qsizetype next = 0;
    const auto explainUpTo = [&](qsizetype recordIndex) {
        for (; next < skipped.size() && skipped[next].beforeRecord <= recordIndex; ++next)
            writeLine(stderr, QStringLiteral("skipped: ") + skipped[next].reason + QStringLiteral(": ") + skipped[next].item);
    };
    for (qsizetype i = 0; i < records.size(); ++i) {
        explainUpTo(i);
        writeLine(stdout, records[i].toJson());
    }
    explainUpTo(records.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    if (argc >= 2 && std::strcmp(argv[1], "link") == 0) {
        if (argc != 3) return usage();
        return readLink(QString::fromLocal8Bit(argv[2]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "subscription") == 0) {
        if (argc == 2) return readSubscription(false);
        if (argc == 3 && std::strcmp(argv[2], "--explain") == 0) return readSubscription(true);
        return usage();
    }
    return usage();
}
