import QtQuick

// A text link of the top bar; framed only while hovered.
Item {
    id: root

    required property string text
    readonly property bool hovered: pressArea.containsMouse

    signal clicked()

    width: 72
    height: 24

    Rectangle {
        id: body
        anchors.fill: parent
        color: root.hovered ? Theme.hoverFill : "transparent"
        border.width: root.hovered ? 1 : 0
        border.color: "#c69a4b"
    }

    Text {
        id: label
        anchors.fill: parent
        text: root.text
        textFormat: Text.PlainText
        color: root.hovered ? "#fff4c8" : Theme.gold
        font.pixelSize: 9
        font.weight: Theme.weightBlack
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
