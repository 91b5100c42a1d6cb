import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// The application's text field. The style draws the placeholder with a text
// item that reads markup (an image tag in it would be fetched); here it shows
// its text as it is, like every other text on the screens.
TextField {
    id: control
    Component.onCompleted: {
        for (let i = 0; i < control.children.length; ++i) {
            if (control.children[i] instanceof PlaceholderText) control.children[i].textFormat = Text.PlainText
        }
    }
}
