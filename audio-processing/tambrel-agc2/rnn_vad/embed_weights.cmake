# Turns the stored weight block (raw signed bytes) into a C++ source at build time.
# Usage: cmake -DINPUT=<block.bin> -DOUTPUT=<file.cpp> -P embed_weights.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#include \"tambrel_agc2/rnn_vad/weights.h\"

namespace tambrel_agc2::rnn_vad {
namespace {
constexpr unsigned char kBlock[] = {${bytes}};
}  // namespace

std::span<const std::int8_t> builtin_weight_block() {
  // ${size} stored values; split_weight_block checks the count.
  return {reinterpret_cast<const std::int8_t*>(kBlock), sizeof(kBlock)};
}

}  // namespace tambrel_agc2::rnn_vad
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
