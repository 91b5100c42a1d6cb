#pragma once

#include <QString>

class QWindow;

// Platform glue of the runner: console, title-bar theme, the system's page of
// start-up applications, and the tray notifications that Qt does not pass on.
namespace quorvel::runner {

class TrayController;

// Windows: attach to the parent's console (or, under a debugger, create one)
// so that output reaches it. Elsewhere nothing.
void attachConsole();
// Windows: the dark title bar follows "AppsUseLightTheme"; again on every
// colour-scheme change. Elsewhere nothing.
void applyTitleBarTheme(QWindow* window);
// Opens the system's page of start-up applications ("ms-settings:startupapps"
// on Windows, the XDG autostart folder elsewhere), whatever the outcome.
void openStartupSettings();
// Windows: the shell's "TaskbarCreated" broadcast and the hover
// notifications of the tray icon reach the controller. Elsewhere nothing
// (X11 reports tray-host changes and hovering through Qt).
void installTrayNotifications(TrayController* controller);
// The process's command line as one text, searched for the start flags.
QString rawCommandLine();

}  // namespace quorvel::runner
