#pragma once

#include <QList>
#include <QString>

namespace quorvel::test {

// Finds the interface texts in C++ and QML/JavaScript source: every string
// literal that holds a Cyrillic letter, and every literal passed as the source
// text to a translation call (`t(...)`, `tr(...)`, `tr(position, ...)`).
//
// Comments are skipped. Adjacent C++ literals are joined, as the compiler
// joins them; wrappers such as QStringLiteral(...) and suffixes such as
// u"..."_s are looked through. A literal on a line that carries the marker
// "l10n-ignore" (in a comment) is not a text for the screens; a file that
// carries "l10n-ignore-file" is skipped as a whole (data tables such as the
// country names, which have their own translations).
enum class SourceDialect { Cpp, Qml };

struct SourceText {
    QString text;      // the literal's value, escapes decoded
    int line = 0;      // 1-based line where the literal starts
    bool translated = false;  // passed to a translation call
};

// The dialect of a file by its suffix, or false when the file is not source
// that can hold interface texts.
bool dialectOf(const QString& path, SourceDialect* dialect);

bool hasCyrillic(const QString& text);

QList<SourceText> interfaceTexts(const QString& code, SourceDialect dialect);

}  // namespace quorvel::test
