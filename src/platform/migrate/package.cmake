set(folder ${PROJECT_SOURCE_DIR}/database/migrations)
file(GLOB migrations CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.sql)
qv_embed(${QV_AREA} qv::migrate::Files BASE ${folder} FILES ${migrations})
