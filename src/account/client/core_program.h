#pragma once

#include <QString>

namespace quorvel {

// File name of the proxy core program on this platform.
QString coreProgramName();

// The absolute path of the proxy core program, searched again on every call.
// Candidates in order: $QUORVEL_CORE (the whole path, builds with test
// settings only); the folder of the running executable; its parent's
// "Resources" folder; with test settings also ".bin" and "core" in the
// current folder and ".bin" in the current folder's parent. The first that
// exists as a file wins. Throws Error "Не найден VPN-модуль. Переустановите
// приложение." when none does.
QString findCoreProgram();

}  // namespace quorvel
