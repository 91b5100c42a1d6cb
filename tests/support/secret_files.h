#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace quorvel::test {

// The files under `folder` (recursively) that contain any of the secrets
// (name → value), leaving out the named files; each as "path: name".
QStringList filesHolding(const QString& folder, const QMap<QString, QString>& secrets, const QStringList& leftOut);

}  // namespace quorvel::test
