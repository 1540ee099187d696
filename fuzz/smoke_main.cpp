// A plain driver for the fuzz targets in the regular build: it feeds every file of the
// seed corpus, then a fixed number of inputs mutated from it (deterministic for one
// seed), to LLVMFuzzerTestOneInput. No coverage feedback: it keeps the targets building
// and shows that the seeds and their near neighbours run clean. The coverage-guided
// runs use libFuzzer's own main (the fuzz preset, fuzz/run.sh).
//
// Usage: fuzz_<target> [-runs=N] [-seed=S] [-max_len=L] PATH...   (PATH: file or folder)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<std::uint8_t>;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Input read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void collect(const std::filesystem::path& path, std::vector<Input>& corpus) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) corpus.push_back(read_file(file));
  } else if (std::filesystem::is_regular_file(path, ec)) {
    corpus.push_back(read_file(path));
  } else {
    std::fprintf(stderr, "fuzz smoke: no such file or folder: %s\n", path.c_str());
    std::exit(2);
  }
}

constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ':',
                                         ',',  '\n', '\r', '%',  '&',  '=', '#',  '$', '\'', ' ', '-', '0'};

void mutate_once(Input& in, const std::vector<Input>& corpus, Rng& rng, std::size_t max_len) {
  switch (rng.below(8)) {
    case 0:  // flip a bit
      if (!in.empty()) in[rng.below(in.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:  // an interesting byte in place
      if (!in.empty()) in[rng.below(in.size())] = kInteresting[rng.below(sizeof kInteresting)];
      break;
    case 2: {  // insert a few random or interesting bytes
      const std::size_t at = rng.below(in.size() + 1);
      const std::size_t n = 1 + rng.below(4);
      for (std::size_t i = 0; i < n; ++i) {
        const auto byte = rng.below(2) == 0 ? static_cast<std::uint8_t>(rng.next())
                                            : kInteresting[rng.below(sizeof kInteresting)];
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), byte);
      }
      break;
    }
    case 3: {  // erase a range
      if (in.empty()) break;
      const std::size_t at = rng.below(in.size());
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(16, in.size() - at));
      in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 4: {  // duplicate a range in place
      if (in.empty()) break;
      const std::size_t at = rng.below(in.size());
      const std::size_t n = 1 + rng.below(std::min<std::size_t>(32, in.size() - at));
      const Input piece(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1)), piece.begin(), piece.end());
      break;
    }
    case 5: {  // splice: a piece of another input
      const Input& other = corpus[rng.below(corpus.size())];
      if (other.empty()) break;
      const std::size_t from = rng.below(other.size());
      const std::size_t n = 1 + rng.below(other.size() - from);
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1)),
                other.begin() + static_cast<std::ptrdiff_t>(from), other.begin() + static_cast<std::ptrdiff_t>(from + n));
      break;
    }
    case 6:  // truncate
      if (!in.empty()) in.resize(rng.below(in.size()));
      break;
    default: {  // overwrite a byte with a small step of its value (lengths, counters)
      if (in.empty()) break;
      auto& byte = in[rng.below(in.size())];
      byte = static_cast<std::uint8_t>(byte + (rng.below(2) == 0 ? 1 : 0xff));
      break;
    }
  }
  if (in.size() > max_len) in.resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t runs = 2000;
  std::uint64_t seed = 1;
  std::size_t max_len = 64 * 1024;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-max_len=")) {
      max_len = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz smoke: unknown option %s\n", argv[i]);
      return 2;
    } else {
      collect(arg, corpus);
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  for (std::size_t i = 0; i < runs; ++i) {
    Input input = corpus[rng.below(corpus.size())];
    const std::size_t steps = 1 + rng.below(6);
    for (std::size_t s = 0; s < steps; ++s) mutate_once(input, corpus, rng, max_len);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz smoke: %zu seeds + %zu mutated inputs in %.2f s, no crash\n", corpus.size(), runs, seconds);
  return 0;
}
