if(WIN32)
  target_link_libraries(${QV_AREA} PRIVATE ws2_32 iphlpapi shell32)
endif()
