import QtQuick

// The large start button. While disabled (the item's own `enabled`) its press
// area is off too, and its look ignores hover.
Item {
    id: root

    required property string text
    readonly property bool hovered: root.enabled && pressArea.containsMouse

    signal clicked()

    width: 160
    height: 58

    Rectangle {
        id: body
        anchors.fill: parent
        radius: 4
        border.width: 1
        border.color: root.enabled ? "#d8a9ff" : "#55515a"
        // Disabled, both stops take the flat disabled colour.
        gradient: Gradient {
            GradientStop {
                position: 0
                color: !root.enabled ? "#2a2730" : root.hovered ? "#b963ff" : "#9b48d9"
            }
            GradientStop {
                position: 1
                color: !root.enabled ? "#2a2730" : root.hovered ? "#61249c" : "#491876"
            }
        }
    }

    Rectangle {
        id: highlight
        x: 5
        y: 5
        width: root.width - 10
        height: 1
        color: root.enabled ? "#99f3d9ff" : "transparent"
    }

    Rectangle {
        id: shade
        x: 7
        y: root.height - 8
        width: root.width - 14
        height: 2
        color: root.enabled ? "#aa25103f" : "transparent"
    }

    Text {
        id: label
        anchors.fill: parent
        text: root.text
        textFormat: Text.PlainText
        color: root.enabled ? Theme.white : "#8a8790"
        font.pixelSize: 16
        font.weight: Theme.weightBlack
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: label.text
    }

    MouseArea {
        id: pressArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
