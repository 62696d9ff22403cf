import QtQuick

// Minimise or close button of the frameless window. `danger` marks the
// close button: smaller glyph and a red-purple body.
Item {
    id: root

    required property string glyph
    property bool danger: false
    readonly property bool hovered: pressArea.containsMouse

    signal clicked()

    width: 22
    height: 22

    Rectangle {
        id: body
        anchors.fill: parent
        color: root.danger ? (root.hovered ? "#dd74213b" : "#dd33115f")
                           : (root.hovered ? "#dd4a3188" : "#dd251444")
        border.width: 1
        border.color: root.hovered ? "#d2b6ff" : "#8b5ad7"
    }

    Rectangle {
        id: inner
        x: 3
        y: 3
        width: 16
        height: 16
        color: "transparent"
        border.width: 1
        border.color: root.hovered ? "#55ffffff" : "#20ffffff"
    }

    Text {
        id: label
        anchors.fill: parent
        text: root.glyph
        textFormat: Text.PlainText
        color: "#f0eaff"
        font.pixelSize: root.danger ? 12 : 14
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
