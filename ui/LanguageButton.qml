import QtQuick

// One of the six language buttons: flag, language code and name. The window
// sets `active` from its language; the button never changes it itself, and
// hover shows only while the button is not active.
Item {
    id: root

    required property int index
    required property string code
    required property string label
    property bool active: false
    readonly property bool hovered: !root.active && pressArea.containsMouse

    signal clicked()

    width: 92
    height: 20

    Rectangle {
        id: body
        anchors.fill: parent
        border.width: 1
        border.color: root.active ? "#e0bb68" : root.hovered ? "#916f39" : "#293143"
        // Only the active look is a true gradient; the others are flat.
        gradient: Gradient {
            GradientStop {
                position: 0
                color: root.active ? "#cc3b2b1d" : root.hovered ? Theme.hoverFill : "#88060910"
            }
            GradientStop {
                position: 1
                color: root.active ? "#cc17131a" : root.hovered ? Theme.hoverFill : "#88060910"
            }
        }
    }

    FlagIcon {
        id: flag
        x: 5
        y: 4
        index: root.index
    }

    Text {
        id: codeText
        x: 31
        y: 1
        width: 57
        height: 10
        text: root.code
        textFormat: Text.PlainText
        color: root.active ? "#ffe4a6" : Theme.white
        font.pixelSize: 8
        font.weight: Theme.weightExtraBold
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: codeText.text
    }

    Text {
        id: nameText
        objectName: "name"
        x: 31
        y: 10
        width: 57
        height: 9
        text: root.label
        textFormat: Text.PlainText
        color: root.active ? "#fff3cf" : Theme.mutedText
        font.pixelSize: 7
        font.weight: Theme.weightSemiBold
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: nameText.text
    }

    MouseArea {
        id: pressArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
