import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Quorvel.Ui

// The round connect button. Its outer ring glows in the accent colour and
// breathes with a value t that runs from 0 to 1 and back, 3 s each way,
// while an operation runs and the user is looking at the window. Otherwise
// it rests halfway (t = 1/2), so an idle window draws nothing and a still
// picture always shows the same glow.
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
    // Breathing shows that something is under way. In a steady state, or
    // behind other windows, minimised or in the tray, each of its frames
    // would cost time (on a machine without a GPU most of a core) for
    // nothing the user sees change.
    readonly property bool breathing: busy && presence.attended
    // One period of breathing is a phase from 1/4 to 5/4: t = (1 - cos 2πp)/2
    // is the ease in and out of each half, and p = 1/4 is the resting point.
    property real phase: 0.25
    readonly property real t: (1 - Math.cos(2 * Math.PI * phase)) / 2

    implicitWidth: size + 90
    implicitHeight: size + 90

    WindowPresence {
        id: presence
        window: button.Window.window
    }

    NumberAnimation on phase {
        id: breath
        running: button.breathing
        from: 0.25
        to: 1.25
        duration: 2 * Theme.pulseHalfPeriod
        loops: Animation.Infinite
    }
    // Back to the resting point the short way: briefly where the user sees
    // it, at once where nobody does.
    NumberAnimation {
        id: settle
        target: button
        property: "phase"
        duration: Theme.themeAnimation
        easing.type: Easing.InOutSine
    }
    onBreathingChanged: {
        settle.stop()
        if (breathing) return
        const within = phase - Math.floor(phase)
        const rest = within <= 0.75 ? 0.25 : 1.25
        phase = within
        if (presence.exposed && Math.abs(rest - within) > 0.001) {
            settle.to = rest
            settle.start()
        } else {
            phase = rest
        }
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
