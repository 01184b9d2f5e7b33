# The public roots that downloads of fixed files trust: Debian's ca-certificates bundle of the Mozilla store,
# taken from the build machine (scripts/setup installs it).
find_file(QV_ROOT_BUNDLE ca-certificates.crt PATHS /etc/ssl/certs NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
get_filename_component(root_bundle_dir ${QV_ROOT_BUNDLE} DIRECTORY)
qv_embed(${QV_AREA} qv::httpx::RootBundles BASE ${root_bundle_dir} FILES ca-certificates.crt)
