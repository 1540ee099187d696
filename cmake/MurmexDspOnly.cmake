# The signal-processing libraries and their tests alone (MURMEX_DSP_ONLY, the arm64
# preset): the few facilities they build on and nothing of the application, so a cross
# build needs only the foreign -dev packages of those (fmt, spdlog, OpenSSL's libcrypto,
# GoogleTest). With MURMEX_BUILD_BENCH the processing chain's benchmarks come too (Google
# Benchmark and their peers: libsamplerate, soxr, speexdsp, FFTW, KissFFT). Included by
# the top-level CMakeLists.txt, which stops after it.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
if(MURMEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
  include(GoogleTest)
endif()

add_subdirectory(base/core)
add_subdirectory(base/log)
foreach(dir audio-processing/tambrel-simd audio-processing/tambrel-common-audio
            audio-processing/tambrel-fft audio-processing/tambrel-ns audio-processing/tambrel-agc2
            audio-processing/tambrel-aec3 audio-processing/tambrel)
  add_subdirectory(${dir})
endforeach()
if(MURMEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  add_subdirectory(bench/audio-processing)
endif()
