import QtQuick

// A decorative rivet in the window's corners.
Rectangle {
    id: root

    width: 4
    height: 4
    radius: 2
    color: "#9a9aa3"
}
