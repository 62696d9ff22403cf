import QtQuick

// A thin bar filled from the left. Values are not clamped above 1: the
// window's callers keep them within 0-1; anything below 0 shows empty.
Item {
    id: root

    property real value: 0
    property color fill_color: "#bd5df6"

    height: 6

    Rectangle {
        id: track
        anchors.fill: parent
        color: "#020308"
        border.width: 1
        border.color: "#2d3242"
    }

    Rectangle {
        id: fill
        x: 2
        y: 2
        height: 2
        width: Math.max(0, root.value * (root.width - 4))
        color: root.fill_color
    }
}
