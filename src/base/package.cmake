# Every zone and link that the build machine's time-zone database declares.
find_path(QV_ZONEINFO tzdata.zi PATHS /usr/share/zoneinfo NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(STRINGS ${QV_ZONEINFO}/tzdata.zi zones REGEX "^[ZL] ")
list(TRANSFORM zones REPLACE "^(Z|L [^ ]+) ([^ ]+).*" "\\2")
qv_embed(${QV_AREA} qv::ZoneFiles BASE ${QV_ZONEINFO} FILES ${zones})
