import QtQuick

// A small grey caption with spaced letters. Arabic letters join, so a
// right-to-left caption keeps its normal spacing.
Text {
    horizontalAlignment: Text.AlignLeft
    textFormat: Text.PlainText
    color: Theme.secondary
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.letterSpacing: LayoutMirroring.enabled ? 0 : 1.4
    topPadding: 2
    wrapMode: Text.WordWrap
}
