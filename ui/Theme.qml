pragma Singleton
import QtQuick

// Values that more than one element of the window shares. Colours are
// #AARRGGBB where they carry alpha.
QtObject {
    readonly property int windowWidth: 826
    readonly property int windowHeight: 461
    readonly property color windowBackground: "#020207"

    readonly property color panelBorder: "#2c3142"
    readonly property color hoverFill: "#cc251b30"
    readonly property color gold: "#d8ae5e"
    readonly property color white: "#ffffff"
    readonly property color mutedText: "#cfd5e6"

    // Font weights on the 100-900 scale.
    readonly property int weightSemiBold: 600
    readonly property int weightBold: 700
    readonly property int weightExtraBold: 800
    readonly property int weightBlack: 900
}
