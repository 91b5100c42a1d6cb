import QtQuick

// The subscription's traffic ("used of total") and the days left, on one
// line; hidden when the subscription reports neither.
Text {
    id: line
    property var view
    property var strings

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    readonly property string content: {
        const parts = []
        if (view.usage !== "") parts.push(tr(view.usage, view.usageArgs))
        if (view.daysLeft !== "") parts.push(tr(view.daysLeft, view.daysLeftArgs))
        return parts.join(" · ")
    }

    objectName: "subscriptionUsage"
    visible: content !== ""
    text: content
    Accessible.name: content
    horizontalAlignment: Text.AlignLeft
    textFormat: Text.PlainText
    color: Theme.secondary
    font.pixelSize: 13
    wrapMode: Text.Wrap
}
