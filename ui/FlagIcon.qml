import QtQuick

// A 20 x 12 miniature flag for a language index: 0 Brazil, 1 United States,
// 2 Ukraine, 3 Russia, 4 Portugal, anything else Spain. Only the parts of the
// index's own design are shown.
Rectangle {
    id: root

    property int index: 0
    readonly property int design: root.index >= 0 && root.index <= 4 ? root.index : 5

    width: 20
    height: 12
    clip: true
    color: ["#009b3a", "#ffffff", "#0057b7", "#ffffff", "#046a38", "#aa151b"][root.design]
    border.width: 1
    border.color: "#55ffffff"

    Item {
        id: brazil
        anchors.fill: parent
        visible: root.design === 0

        Rectangle {
            x: 6
            y: 2
            width: 8
            height: 8
            rotation: 45
            color: "#ffdf00"
        }
        Rectangle {
            x: 7
            y: 3
            width: 6
            height: 6
            radius: 3
            color: "#002776"
        }
    }

    Item {
        id: unitedStates
        anchors.fill: parent
        visible: root.design === 1

        Repeater {
            model: 6
            delegate: Rectangle {
                id: stripe
                required property int index
                y: stripe.index * 2
                width: 20
                height: 1
                color: "#b22234"
            }
        }
        // Centred in the flag, with four white stars.
        Rectangle {
            x: 5.5
            y: 2.5
            width: 9
            height: 7
            color: "#3c3b6e"

            Rectangle { x: 2; y: 1; width: 1; height: 1; color: "#ffffff" }
            Rectangle { x: 5; y: 1; width: 1; height: 1; color: "#ffffff" }
            Rectangle { x: 2; y: 4; width: 1; height: 1; color: "#ffffff" }
            Rectangle { x: 5; y: 4; width: 1; height: 1; color: "#ffffff" }
        }
    }

    Rectangle {
        id: ukraine
        y: 6
        width: 20
        height: 6
        color: "#ffd700"
        visible: root.design === 2
    }

    Item {
        id: russia
        anchors.fill: parent
        visible: root.design === 3

        Rectangle {
            y: 4
            width: 20
            height: 4
            color: "#0039a6"
        }
        Rectangle {
            y: 8
            width: 20
            height: 4
            color: "#d52b1e"
        }
    }

    Item {
        id: portugal
        anchors.fill: parent
        visible: root.design === 4

        Rectangle {
            x: 8
            width: 12
            height: 12
            color: "#da291c"
        }
        // On the border between green and red.
        Rectangle {
            x: 7
            y: 4
            width: 5
            height: 5
            radius: 3
            color: "#ffcd00"
        }
    }

    Item {
        id: spain
        anchors.fill: parent
        visible: root.design === 5

        Rectangle {
            y: 3
            width: 20
            height: 6
            color: "#f1bf00"
        }
        Rectangle {
            x: 6
            y: 5
            width: 3
            height: 3
            color: "#aa151b"
        }
    }
}
