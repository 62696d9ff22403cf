import QtQuick
import QtQuick.Window

// The launcher's window reduced to its size, its flags and its background.
Window {
    id: root

    width: 826
    height: 461
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#020207"
    visible: true

    Image {
        anchors.fill: parent
        source: "art/background.png"
        fillMode: Image.PreserveAspectCrop
        smooth: true
    }
}
