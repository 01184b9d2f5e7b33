if(WIN32)
  target_link_libraries(${QV_AREA} PRIVATE ws2_32 iphlpapi shell32)
endif()

# Every program takes the default options of the sanitizer from here.
if(QV_SANITIZE MATCHES "thread")
  set_source_files_properties(
    ${CMAKE_CURRENT_SOURCE_DIR}/os/posix/sanitizer.cpp
    PROPERTIES COMPILE_DEFINITIONS "QV_TSAN_SUPPRESSIONS=\"${PROJECT_SOURCE_DIR}/scripts/lib/tsan.supp\"")
  target_link_options(${QV_AREA} INTERFACE LINKER:--undefined=qv_tsan_options)
endif()
