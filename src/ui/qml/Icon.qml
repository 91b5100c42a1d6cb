import QtQuick
import QtQuick.Shapes

// A line icon drawn from a 24 × 24 path.
Item {
    id: icon
    property string name: "power"
    property color color: Theme.accent
    property real size: 20
    property real strokeWidth: 2
    // Flips the icon horizontally (arrows in a right-to-left layout).
    property bool flipped: false

    implicitWidth: size
    implicitHeight: size

    readonly property var paths: ({
        "power": "M12 3v9 M18.36 6.64a9 9 0 1 1-12.73 0",
        "account": "M12 12a4 4 0 1 0 0-8a4 4 0 0 0 0 8z M4.5 21v-1a6 6 0 0 1 6-6h3a6 6 0 0 1 6 6v1",
        "servers": "M5 4h14a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z M5 14h14a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1z M8 7h.01 M8 17h.01",
        "settings": "M4 6h9 M17 6h3 M15 4v4 M4 12h3 M11 12h9 M9 10v4 M4 18h11 M19 18h1 M17 16v4",
        "refresh": "M20 12a8 8 0 1 1-2.34-5.66 M20 4v5h-5",
        "check": "M5 12.5l4.5 4.5L19 7.5",
        "eye": "M2 12s3.6-7 10-7s10 7 10 7s-3.6 7-10 7S2 12 2 12z M12 15a3 3 0 1 0 0-6a3 3 0 0 0 0 6z",
        "eyeOff": "M2 12s3.6-7 10-7s10 7 10 7s-3.6 7-10 7S2 12 2 12z M12 15a3 3 0 1 0 0-6a3 3 0 0 0 0 6z M4 4l16 16",
        "plus": "M12 5v14 M5 12h14",
        "close": "M6.5 6.5l11 11 M17.5 6.5l-11 11",
        "lock": "M6 11h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1z M8 11V8a4 4 0 0 1 8 0v3",
        "warning": "M12 3.5l9.5 16.5h-19z M12 10v4.5 M12 17.2v.3",
        "info": "M12 21a9 9 0 1 0 0-18a9 9 0 0 0 0 18z M12 11v5 M12 7.8v.3",
        "globe": "M12 21a9 9 0 1 0 0-18a9 9 0 0 0 0 18z M3 12h18 M12 3a13.5 13.5 0 0 1 0 18 M12 3a13.5 13.5 0 0 0 0 18",
        "arrowUpRight": "M7 17L17 7 M9 7h8v8",
        "chevronDown": "M6 9l6 6l6-6",
        "chevronUp": "M6 15l6-6l6 6",
        "chevronRight": "M9 6l6 6l-6 6",
        "paste": "M9 3h6v3H9z M8 4.5H6v16.5h12V4.5h-2",
        "circle": "M12 20.5a8.5 8.5 0 1 0 0-17a8.5 8.5 0 0 0 0 17z",
        "checkCircle": "M12 20.5a8.5 8.5 0 1 0 0-17a8.5 8.5 0 0 0 0 17z M8 12.3l2.8 2.8L16.2 9.5",
        "download": "M12 4v15 M6 13l6 6l6-6",
        "upload": "M12 20V5 M6 11l6-6l6 6",
        "route": "M6 19a2 2 0 1 0 0-4a2 2 0 0 0 0 4z M18 9a2 2 0 1 0 0-4a2 2 0 0 0 0 4z M8 17h7a3 3 0 0 0 0-6H9a3 3 0 0 1 0-6h7"
    })

    Shape {
        anchors.centerIn: parent
        width: 24
        height: 24
        scale: icon.size / 24
        antialiasing: true
        transform: Scale {
            origin.x: 12
            xScale: icon.flipped ? -1 : 1
        }
        ShapePath {
            strokeColor: icon.color
            strokeWidth: icon.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.paths[icon.name] || "" }
        }
    }
}
