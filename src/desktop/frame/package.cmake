# The bundle's files are stored compressed with Brotli; on Linux the window is GTK's with WebKit, the tray
# an indicator.
pkg_check_modules(brotlidec REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(${QV_AREA} PRIVATE PkgConfig::brotlidec)
if(NOT WIN32)
  pkg_check_modules(webkitgtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  target_link_libraries(${QV_AREA} PRIVATE PkgConfig::webkitgtk PkgConfig::appindicator)
endif()
