// quorvel-updater: replaces the Quorvel installation according to a plan
// written by the application (see updater.h).

#include "updater/updater.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    quorvel::updater::Options options;
    // The elevated half never takes test settings from its surroundings.
    const auto invocation = quorvel::updater::parseArguments(arguments);
    if (invocation && !invocation->debRoot) quorvel::updater::applyTestSettings(options);
    return quorvel::updater::run(arguments, options);
}
