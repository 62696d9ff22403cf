# libsodium and zstd from their CMake packages (vcpkg's ports), as the targets
# PkgConfig::SODIUM and PkgConfig::ZSTD that pkg-config gives elsewhere.
find_package(unofficial-sodium CONFIG REQUIRED)
find_package(zstd CONFIG REQUIRED)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SODIUM INTERFACE unofficial-sodium::sodium)
add_library(PkgConfig::ZSTD INTERFACE IMPORTED)
if(TARGET zstd::libzstd)
  target_link_libraries(PkgConfig::ZSTD INTERFACE zstd::libzstd)
elseif(TARGET zstd::libzstd_static)
  target_link_libraries(PkgConfig::ZSTD INTERFACE zstd::libzstd_static)
else()
  target_link_libraries(PkgConfig::ZSTD INTERFACE zstd::libzstd_shared)
endif()
