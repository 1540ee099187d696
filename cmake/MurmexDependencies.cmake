# Third-party libraries, all from Debian 12 packages (tools/bootstrap.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url filesystem)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

# Asio and Beast compile their non-template code once, in base/boost_impl, instead of in
# every unit that includes them (docs/decisions/build.md). Every unit of the tree sees the
# same definitions; linking Boost::headers or OpenSSL::SSL brings the compiled part along.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(Boost::headers INTERFACE base_boost_asio)
target_link_libraries(OpenSSL::SSL INTERFACE base_boost_asio_ssl)
if(MURMEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MURMEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
