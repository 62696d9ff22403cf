import QtQuick
import QtQuick.Window

// The launcher window. The application writes the properties and receives the
// signals; the window never writes a property itself, and every look follows
// from the properties and the pointer's hover at once (no animation, timer or
// keyboard focus). Positions are fixed: the window never changes size.
//
// A frameless window's 6-pixel resize band cannot resize this one (minimum and
// maximum size are equal), so a press there moves the window like a press on
// any other spot that no control covers.
Window {
    id: root

    property string status_text: "Pronto para trabalhar"
    property string detail_text: ""
    property real file_progress: 0
    property real overall_progress: 0
    property bool busy: false
    property int language_index: 0
    // Kept for the application; nothing shows it.
    property string client_path: ""

    signal drag_window()
    signal minimize_window()
    signal close_window()
    signal select_language(int index)
    signal open_site()
    signal open_discord()
    signal open_donations()
    signal open_registration()
    signal full_check()
    signal start_game()
    // Raised by no control; part of the interface all the same.
    signal quick_check()

    // Columns by language index: 0 PT-BR, 1 EN-US, 2 UA, 3 RU, 4 PT-PT, and
    // 5 ES, which also serves every index outside 0-4.
    readonly property var labels: ({
        news: ["NOTÍCIAS", "NEWS", "НОВИНИ", "НОВОСТИ", "NOTÍCIAS", "NOTICIAS"],
        donations: ["DOAÇÕES", "DONATIONS", "ДОНАТИ", "ДОНАТЫ", "DONATIVOS", "DONACIONES"],
        registration: ["CADASTRE-SE", "REGISTER", "РЕЄСТРАЦІЯ", "РЕГИСТРАЦИЯ", "REGISTO", "REGISTRO"],
        update: ["ATUALIZAR", "UPDATE", "ОНОВИТИ", "ОБНОВИТЬ", "ATUALIZAR", "ACTUALIZAR"],
        start: ["INICIAR O JOGO", "START GAME", "ПОЧАТИ ГРУ", "НАЧАТЬ ИГРУ", "INICIAR JOGO", "INICIAR JUEGO"]
    })

    function translated(texts: var): string {
        const index = root.language_index;
        return texts[index >= 0 && index <= 4 ? index : 5];
    }

    title: "Quorl Launcher"
    flags: Qt.Window | Qt.FramelessWindowHint
    width: Theme.windowWidth
    height: Theme.windowHeight
    minimumWidth: Theme.windowWidth
    minimumHeight: Theme.windowHeight
    maximumWidth: Theme.windowWidth
    maximumHeight: Theme.windowHeight
    color: Theme.windowBackground

    Rectangle {
        id: canvas
        width: Theme.windowWidth
        height: Theme.windowHeight
        color: Theme.windowBackground

        Image {
            id: background
            objectName: "background"
            anchors.fill: parent
            source: "art/background.png"
            fillMode: Image.PreserveAspectCrop
            smooth: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "background"
        }

        Rectangle {
            id: shade
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0; color: "#28000000" }
                GradientStop { position: 0.42; color: "#00000000" }
                GradientStop { position: 1; color: "#ee03020b" }
            }
        }

        // Everything drawn later lets presses through, except the controls.
        MouseArea {
            id: dragArea
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onPressed: root.drag_window()
        }

        Rectangle {
            x: 6
            y: 6
            width: 814
            height: 449
            color: "transparent"
            border.width: 2
            border.color: "#151820"
        }
        Rectangle {
            x: 9
            y: 9
            width: 808
            height: 443
            color: "transparent"
            border.width: 1
            border.color: "#8c8d99"
        }
        Rectangle {
            x: 12
            y: 12
            width: 802
            height: 437
            color: "transparent"
            border.width: 1
            border.color: "#2d3448"
        }

        Repeater {
            model: 12
            delegate: Bolt {
                id: bolt
                required property int index
                x: [18, 58, 98, 804, 764, 724][bolt.index % 6]
                y: bolt.index < 6 ? 18 : 439
            }
        }

        Rectangle {
            id: topBar
            x: 12
            y: 12
            width: 802
            height: 56
            color: "#cc080b12"
            border.width: 1
            border.color: Theme.panelBorder

            MouseArea {
                id: dragStrip
                x: (topBar.width - dragStrip.width) / 2
                width: 128
                height: topBar.height
                acceptedButtons: Qt.LeftButton
                onPressed: root.drag_window()
            }

            // A grid of three columns and two rows.
            LanguageButton {
                objectName: "languageButton0"
                x: 26
                y: 7
                index: 0
                code: "PT-BR"
                label: "Português BR"
                active: root.language_index === 0
                onClicked: root.select_language(0)
            }
            LanguageButton {
                objectName: "languageButton1"
                x: 124
                y: 7
                index: 1
                code: "EN-US"
                label: "English"
                active: root.language_index === 1
                onClicked: root.select_language(1)
            }
            LanguageButton {
                objectName: "languageButton2"
                x: 222
                y: 7
                index: 2
                code: "UA"
                label: "Українська"
                active: root.language_index === 2
                onClicked: root.select_language(2)
            }
            LanguageButton {
                objectName: "languageButton3"
                x: 26
                y: 31
                index: 3
                code: "RU"
                label: "Русский"
                active: root.language_index === 3
                onClicked: root.select_language(3)
            }
            LanguageButton {
                objectName: "languageButton4"
                x: 124
                y: 31
                index: 4
                code: "PT-PT"
                label: "Português PT"
                active: root.language_index === 4
                onClicked: root.select_language(4)
            }
            LanguageButton {
                objectName: "languageButton5"
                x: 222
                y: 31
                index: 5
                code: "ES"
                label: "Español"
                active: root.language_index === 5
                onClicked: root.select_language(5)
            }

            Rectangle {
                id: separator
                x: 328
                y: 9
                width: 1
                height: 38
                gradient: Gradient {
                    GradientStop { position: 0; color: "#00000000" }
                    GradientStop { position: 0.48; color: "#66d8ae5e" }
                    GradientStop { position: 1; color: "#00000000" }
                }
            }

            TopLink {
                objectName: "newsLink"
                x: 348
                y: 16
                width: 70
                text: root.translated(root.labels.news)
                onClicked: root.open_site()
            }
            TopLink {
                objectName: "discordLink"
                x: 424
                y: 16
                width: 72
                text: "DISCORD"
                onClicked: root.open_discord()
            }
            TopLink {
                objectName: "donationsLink"
                x: 502
                y: 16
                width: 90
                text: root.translated(root.labels.donations)
                onClicked: root.open_donations()
            }
            TopLink {
                objectName: "registrationLink"
                x: 598
                y: 16
                width: 114
                text: root.translated(root.labels.registration)
                onClicked: root.open_registration()
            }

            WindowButton {
                objectName: "minimizeButton"
                x: 744
                y: 16
                glyph: "_"
                onClicked: root.minimize_window()
            }
            WindowButton {
                objectName: "closeButton"
                x: 772
                y: 16
                glyph: "X"
                danger: true
                onClicked: root.close_window()
            }
        }

        Rectangle {
            id: bottomPanel
            x: 16
            y: 375
            width: 794
            height: 72
            border.width: 1
            border.color: Theme.panelBorder
            gradient: Gradient {
                GradientStop { position: 0; color: "#dd11131b" }
                GradientStop { position: 1; color: "#dd05060b" }
            }

            Rectangle {
                id: accentLine
                width: bottomPanel.width
                height: 3
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#79ccff" }
                    GradientStop { position: 0.52; color: "#b654e8" }
                    GradientStop { position: 1; color: "#79ccff" }
                }
            }

            // A disabled button's press area is off; this keeps a press on
            // it from reaching the drag area, so it does nothing at all.
            MouseArea {
                x: updateButton.x
                y: updateButton.y
                width: updateButton.width
                height: updateButton.height
                acceptedButtons: Qt.LeftButton
            }
            CheckButton {
                id: updateButton
                objectName: "updateButton"
                x: 24
                y: 13
                width: 126
                height: 50
                text: root.translated(root.labels.update)
                enabled: !root.busy
                onClicked: root.full_check()
            }

            Text {
                id: statusLine
                objectName: "statusLine"
                x: 166
                y: 13
                width: 456
                height: 16
                text: root.status_text
                textFormat: Text.PlainText
                color: Theme.white
                font.pixelSize: 11
                font.weight: Theme.weightExtraBold
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: statusLine.text
            }

            ProgressBar {
                objectName: "fileProgress"
                x: 166
                y: 34
                width: 456
                value: root.file_progress
                fill_color: "#c15ef3"
            }
            ProgressBar {
                objectName: "overallProgress"
                x: 166
                y: 47
                width: 456
                value: root.overall_progress
                fill_color: "#79ccff"
            }

            Text {
                id: detailLine
                objectName: "detailLine"
                x: 166
                y: 56
                width: 456
                height: 13
                text: root.detail_text
                textFormat: Text.PlainText
                color: "#d9def2"
                font.pixelSize: 9
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: detailLine.text
            }

            MouseArea {
                x: startButton.x
                y: startButton.y
                width: startButton.width
                height: startButton.height
                acceptedButtons: Qt.LeftButton
            }
            StartButton {
                id: startButton
                objectName: "startButton"
                x: 620
                y: 9
                width: 150
                height: 54
                text: root.translated(root.labels.start)
                enabled: !root.busy
                onClicked: root.start_game()
            }
        }
    }
}
