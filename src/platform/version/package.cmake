# Stamps the build identity into one generated file. Recording the revision relinks every program after each
# commit, so only release builds do it unless asked.

set(QV_CI_TAG "" CACHE STRING "Tag of a published build, such as 267-09e7479")
set(QV_GIT_SHA "" CACHE STRING "Short commit id of a published build")
set(QV_BUILD_DATE "" CACHE STRING "RFC 3339 time of a published build")
set(QV_SEMVER "" CACHE STRING "Semantic version of a published build, such as 2.0.267")
string(COMPARE EQUAL "${CMAKE_BUILD_TYPE}" Release is_release)
option(QV_RECORD_REVISION "Record the source tree's commit, and whether it was modified" ${is_release})

string(TOLOWER "${CMAKE_SYSTEM_NAME}" stamp_os)
set(stamp_arch amd64)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(stamp_arch arm64)
endif()

set(stamp ${CMAKE_CURRENT_BINARY_DIR}/version_stamp.cpp)
add_custom_target(version_stamp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${stamp} -DSOURCE=${PROJECT_SOURCE_DIR}
          -DRECORD_REVISION=${QV_RECORD_REVISION} -DCI_TAG=${QV_CI_TAG} -DGIT_SHA=${QV_GIT_SHA}
          -DBUILD_DATE=${QV_BUILD_DATE} -DSEMVER=${QV_SEMVER} -DOS=${stamp_os} -DARCH=${stamp_arch}
          -P ${CMAKE_CURRENT_LIST_DIR}/write_stamp.cmake
  BYPRODUCTS ${stamp}
  COMMENT "Checking the build stamp"
  VERBATIM)
target_sources(${QV_AREA} PRIVATE ${stamp})
