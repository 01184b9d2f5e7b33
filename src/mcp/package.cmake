if(TARGET mcp_test)
  set_property(SOURCE mcp/mcpreg/discovery/reference_server_test.cpp PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  set_property(SOURCE mcp/mcpreg/discovery/reference_server_test.cpp
               PROPERTY COMPILE_DEFINITIONS QV_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests")
endif()
