# On Linux the window is GTK's with WebKit, the tray an indicator, and the bundle's files are stored
# compressed with Brotli. Windows shows no web view.
if(NOT WIN32)
  pkg_check_modules(brotlidec REQUIRED IMPORTED_TARGET libbrotlidec)
  pkg_check_modules(webkitgtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  target_link_libraries(${QV_AREA} PRIVATE PkgConfig::brotlidec PkgConfig::webkitgtk PkgConfig::appindicator)
endif()
# The tests of the GTK body raise GLib's own warnings.
if(NOT WIN32 AND TARGET ${QV_AREA}_test)
  pkg_check_modules(glib REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(${QV_AREA}_test PRIVATE PkgConfig::glib)
endif()

# The application's own mark, for the window and the tray.
qv_embed(${QV_AREA} qv::frame::MarkFiles BASE ${CMAKE_CURRENT_LIST_DIR}/icons FILES mark-32.png mark-256.png)

# The tests' private session bus and notification server speak D-Bus through GIO.
if(NOT WIN32 AND TARGET ${QV_AREA}_testing)
  pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(${QV_AREA}_testing PRIVATE PkgConfig::gio)
endif()
