# Independent Debian libraries the numeric benchmark is timed against. Only
# tambrel_numeric_bench links them; no product target does.
#   resamplers: libsamplerate (libsamplerate0-dev), soxr (libsoxr-dev),
#               speexdsp (libspeexdsp-dev)
#   FFTs:       FFTW single precision (libfftw3-dev), KissFFT float (libkissfft-dev)
pkg_check_modules(TAMBREL_PEER_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(TAMBREL_PEER_SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(TAMBREL_PEER_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(TAMBREL_PEER_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(TAMBREL_PEER_KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)

set(TAMBREL_BENCH_PEERS
    PkgConfig::TAMBREL_PEER_SAMPLERATE
    PkgConfig::TAMBREL_PEER_SOXR
    PkgConfig::TAMBREL_PEER_SPEEXDSP
    PkgConfig::TAMBREL_PEER_FFTW3F
    PkgConfig::TAMBREL_PEER_KISSFFT)
