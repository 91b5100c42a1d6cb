#pragma once

#include <QString>

namespace quorvel {

// A PowerShell single-quoted literal: the text in single quotes, each single
// quote inside doubled. PowerShell also treats the typographic single quotes
// (U+2018, U+2019, U+201A, U+201B) as quotes; they are doubled too.
QString powerShellLiteral(const QString& text);

// The script text as UTF-16LE, Base64-encoded, for "-EncodedCommand".
QString powerShellEncodedCommand(const QString& script);

}  // namespace quorvel
