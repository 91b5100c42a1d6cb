#pragma once

#include <QString>

namespace quorvel::ui {

// The interface fonts, built into the program so that every text of the six
// languages (Cyrillic, Arabic, Vietnamese) has its glyphs wherever it runs:
// "QuorvelSans" for all texts with "QuorvelArabic" as its fallback.
// Registers them once and makes them the application's default font. Needs
// the GUI application object.
void installInterfaceFonts();

inline QString interfaceFontFamily() { return QStringLiteral("QuorvelSans"); }
inline QString arabicFontFamily() { return QStringLiteral("QuorvelArabic"); }

}  // namespace quorvel::ui
