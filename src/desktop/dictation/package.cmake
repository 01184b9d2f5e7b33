# The microphone: ALSA on Linux, WASAPI through COM on Windows.
if(WIN32)
  target_link_libraries(${QV_AREA} PRIVATE ole32 uuid)
else()
  pkg_check_modules(alsa REQUIRED IMPORTED_TARGET alsa)
  target_link_libraries(${QV_AREA} PRIVATE PkgConfig::alsa)
endif()
