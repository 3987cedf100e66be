# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
# Pictures: libjpeg-turbo, libpng and giflib.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)

# Boost 1.81 lives beside the 1.74 default; ask for it by version.
find_package(Boost 1.81.0 REQUIRED CONFIG)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS IMPORTED_TARGET gnutls)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pkg_check_modules(MINIUPNPC IMPORTED_TARGET miniupnpc)
# libnatpmp ships no pkg-config file.
find_path(NATPMP_INCLUDE_DIR natpmp.h)
find_library(NATPMP_LIBRARY natpmp)
if(NATPMP_INCLUDE_DIR AND NATPMP_LIBRARY)
  add_library(zv_natpmp INTERFACE)
  target_include_directories(zv_natpmp INTERFACE ${NATPMP_INCLUDE_DIR})
  target_link_libraries(zv_natpmp INTERFACE ${NATPMP_LIBRARY})
endif()
