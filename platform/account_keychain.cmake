# The account keychain: the Secret Service with bounded calls, or a session-only store.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/keychain_linux.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBSECRET)
