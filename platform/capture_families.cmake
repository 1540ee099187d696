# Screen capture images, application bundles and icon rendering: the Linux answers, the
# libplist bundle reader (real on Linux too), XDG desktop entries with their icons (SVG
# drawn with librsvg) and the fakes.
find_package(PkgConfig REQUIRED)
# Global: the desktop layer encodes PNG and its tests write property lists.
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET GLOBAL libplist-2.0)
find_package(PNG REQUIRED GLOBAL)
pkg_check_modules(LIBRSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/capture_families.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_entries.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBPLIST PkgConfig::LIBRSVG)
target_sources(platform_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/fake/capture_families.cpp)
target_link_libraries(platform_fake PRIVATE PNG::PNG PkgConfig::LIBPLIST)
if(TARGET platform_test)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/capture_families_test.cpp)
  target_link_libraries(platform_test PRIVATE base_process)
endif()
