import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes

// The round connect button. Its outer ring glows in the accent colour and
// breathes with a value t that runs from 0 to 1 and back, 3 s each way.
Item {
    id: button
    property string label
    property real size: 168
    property bool active: false   // connected
    property bool busy: false     // an operation runs
    // What a tap does; without one the button is disabled.
    property var action: null
    // Read after the label: the connection's state and the shortcut.
    property string description
    readonly property alias control: disc

    readonly property bool actionable: typeof action === "function"
    property real t: 0

    implicitWidth: size + 90
    implicitHeight: size + 90

    // Runs while the window is on screen; a window hidden in the tray draws
    // nothing, so its animation would only cost time.
    SequentialAnimation on t {
        running: button.Window.window !== null && button.Window.window.visible
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: Theme.pulseHalfPeriod; easing.type: Easing.InOutSine }
        NumberAnimation { from: 1; to: 0; duration: Theme.pulseHalfPeriod; easing.type: Easing.InOutSine }
    }

    readonly property real ringOpacity: active ? 0.2 : 0.08
    readonly property real glowOpacity: active ? 0.045 + 0.035 * t : 0.015

    // The glow: a soft accent halo reaching 35 + 10 t beyond the ring, its
    // strength following glowOpacity. It is drawn once at the shortest and
    // once at the longest reach; breathing only cross-fades the two drawn
    // layers, so no path is drawn again while it runs.
    component Glow: Shape {
        id: halo
        property real reach
        anchors.centerIn: parent
        width: button.size + 2 * reach
        height: width
        layer.enabled: true
        // The halo is the same upside down: an unmirrored layer spares the
        // software renderer a flipped copy of each layer.
        layer.textureMirroring: ShaderEffectSource.NoMirroring
        ShapePath {
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: halo.width / 2; centerY: halo.height / 2
                centerRadius: halo.width / 2
                focalX: centerX; focalY: centerY
                // Three times the glow strength at the centre, twice at the
                // ring, nothing at the reach; the layer's opacity scales it.
                GradientStop { position: 0; color: Qt.rgba(0.718, 0.961, 0.816, 1) }
                GradientStop { position: button.size / halo.width; color: Qt.rgba(0.718, 0.961, 0.816, 2 / 3) }
                GradientStop { position: 1; color: Qt.rgba(0.718, 0.961, 0.816, 0) }
            }
            PathAngleArc {
                centerX: halo.width / 2; centerY: halo.height / 2
                radiusX: halo.width / 2; radiusY: halo.height / 2
                startAngle: 0; sweepAngle: 360
            }
        }
    }
    Glow { reach: 35; opacity: 3 * button.glowOpacity * (1 - button.t) }
    Glow { reach: 45; opacity: 3 * button.glowOpacity * button.t }

    // Outer ring.
    Rectangle {
        anchors.centerIn: parent
        width: button.size
        height: width
        radius: width / 2
        color: "transparent"
        border.width: 10
        border.color: Qt.rgba(0.718, 0.961, 0.816, button.ringOpacity)
    }

    AbstractButton {
        id: disc
        objectName: "powerButton"
        anchors.centerIn: parent
        width: button.size - 20
        height: width
        enabled: button.actionable
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: button.label
        Accessible.description: button.description
        text: button.label
        onClicked: if (button.actionable) button.action()
        // A screen reader's "press" runs the same action.
        Accessible.onPressAction: if (button.actionable) button.action()

        background: Rectangle {
            radius: width / 2
            color: button.active ? Theme.accent : Theme.powerIdle
            FocusRing { control: disc; radiusBase: width / 2 }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Theme.hover
                visible: disc.hovered && disc.enabled
            }
        }

        contentItem: Item {
            readonly property color tone: button.active ? Theme.darkText : Theme.accent
            Column {
                anchors.centerIn: parent
                width: parent.width - 28
                spacing: 8
                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 40
                    height: 40
                    BusyIndicator {
                        anchors.fill: parent
                        running: button.busy
                        visible: running
                        palette.dark: Theme.accent
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: !button.busy
                        name: "power"
                        size: 38
                        strokeWidth: 2.2
                        color: button.active ? Theme.darkText : Theme.accent
                        opacity: button.active || disc.enabled ? 1 : 0.4
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "powerLabel"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: button.label
                    color: button.active ? Theme.darkText : Theme.accent
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }
    }
}
