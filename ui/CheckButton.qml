import QtQuick

// The update button. While disabled (the item's own `enabled`) its press
// area is off too, and its look ignores hover.
Item {
    id: root

    required property string text
    readonly property bool hovered: root.enabled && pressArea.containsMouse

    signal clicked()

    height: 24

    Rectangle {
        id: body
        anchors.fill: parent
        color: !root.enabled ? "#b00b0b0f" : root.hovered ? "#e8261b31" : "#e8111116"
        border.width: 1
        border.color: !root.enabled ? "#2d2e33" : root.hovered ? "#cfa861" : "#4c4b57"
    }

    Text {
        id: label
        anchors.fill: parent
        text: root.text
        textFormat: Text.PlainText
        color: root.enabled ? "#d9d7d4" : "#74777b"
        font.pixelSize: 8
        font.weight: Theme.weightBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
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
