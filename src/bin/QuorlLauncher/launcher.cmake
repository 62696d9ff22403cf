# The launcher application: its logic as a library (so tests drive the real
# start-up with a window) and the QuorlLauncher executable around it.
# The running-client question: Windows' own message box there, a Qt Widgets
# one elsewhere (which is all Widgets is needed for).
if(WIN32)
  set(QUORL_CONFIRM_DIALOG confirm_dialog_win32.cpp)
  set(QUORL_DIALOG_LIBRARIES "")
else()
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
  set(QUORL_CONFIRM_DIALOG confirm_dialog_qt.cpp)
  set(QUORL_DIALOG_LIBRARIES Qt6::Widgets)
endif()

add_library(quorl_launcher_app STATIC
  settings.cpp
  status_reporting.cpp
  check_worker.cpp
  client_guard.cpp
  links.cpp
  launcher_app.cpp
  ${QUORL_CONFIRM_DIALOG})
target_include_directories(quorl_launcher_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorl_launcher_app PUBLIC quorl_window quorl_updater ${QUORL_DIALOG_LIBRARIES})

if(WIN32)
  set(QUORL_LAUNCHER_RESOURCES resources/QuorlLauncher.rc)
endif()
add_executable(QuorlLauncher WIN32 main.cpp ${QUORL_LAUNCHER_RESOURCES})
target_link_libraries(QuorlLauncher PRIVATE quorl_launcher_app)
# A static Qt (the MSVC preset's x64-windows-static, the MinGW build) needs the
# QML plugins linked in; with a shared Qt this does nothing. The import scan
# sees only this folder's QML, not the window's module under ui/, so the
# plugins of the two modules the window imports are named here as well.
qt_import_qml_plugins(QuorlLauncher)
get_target_property(_quorl_qt_type Qt6::Core TYPE)
if(_quorl_qt_type STREQUAL "STATIC_LIBRARY")
  target_link_libraries(QuorlLauncher PRIVATE
    Qt6::qtquick2plugin Qt6::qtquick2plugin_init Qt6::quickwindow Qt6::quickwindow_init)
endif()
if(WIN32)
  # The resource compiler finds the icon and the manifest through these.
  target_include_directories(QuorlLauncher PRIVATE ${PROJECT_SOURCE_DIR}/ui/art ${PROJECT_SOURCE_DIR}/src/bin/windows)
endif()
quorl_ship_executable(QuorlLauncher)
if(MSVC)
  # The resource script embeds our manifest; one made by the linker as well
  # would clash with it.
  target_link_options(QuorlLauncher PRIVATE /MANIFEST:NO)
endif()

if(NOT WIN32)
  include(GNUInstallDirs)
  install(TARGETS QuorlLauncher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES resources/quorl-launcher.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/ui/art/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME quorl-launcher.png)
  endforeach()
endif()
