#pragma once

#include <QByteArray>
#include <QString>

namespace quorvel::standin {

// Checks a local rule-set file of format "binary" the way the core does while
// it is constructed: the file must open, start with "SRS" and a version byte
// the core reads (at most 4), and carry one complete zlib stream. Returns the
// problem ("open …: no such file or directory", "unsupported version: 5", …)
// or an empty text.
QString checkBinaryRuleSetFile(const QString& path);

// Checks the decompressed body. For now it only reads the rule count; a full
// reader of the rules plugs in here.
QString checkBinaryRuleSetBody(const QByteArray& body, int version);

// Checks a local rule-set file of format "source" (JSON with "version" and
// "rules").
QString checkSourceRuleSetFile(const QString& path);

}  // namespace quorvel::standin
