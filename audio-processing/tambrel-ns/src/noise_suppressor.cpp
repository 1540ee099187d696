// The noise suppressor: framing, quantile and start-up noise estimates, speech
// probability, Wiener filter, synthesis, level correction and upper-band gain.
#include "tambrel_ns/noise_suppressor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "base/check.h"
#include "tambrel_ns/fast_math.h"

namespace tambrel_ns::noise_suppressor {
namespace {

using fast_math::fast_exp;
using fast_math::fast_ln;
using fast_math::fast_pow;

constexpr std::array<LevelParameters, 4> kLevels{{
    {1.0f, 0.5f, false},
    {1.0f, 0.25f, true},
    {1.1f, 0.125f, true},
    {1.25f, 0.09f, true},
}};

// sin(π·i/192) for i = 0..95: the rising side of the analysis and synthesis window.
constexpr std::array<float, kOverlapSize> kWindow{
    0.00000000f, 0.01636173f, 0.03271908f, 0.04906767f, 0.06540313f, 0.08172107f, 0.09801714f,
    0.11428696f, 0.13052619f, 0.14673047f, 0.16289547f, 0.17901686f, 0.19509032f, 0.21111155f,
    0.22707626f, 0.24298018f, 0.25881905f, 0.27458862f, 0.29028468f, 0.30590302f, 0.32143947f,
    0.33688985f, 0.35225005f, 0.36751594f, 0.38268343f, 0.39774847f, 0.41270703f, 0.42755509f,
    0.44228869f, 0.45690388f, 0.47139674f, 0.48576339f, 0.50000000f, 0.51410274f, 0.52806785f,
    0.54189158f, 0.55557023f, 0.56910015f, 0.58247770f, 0.59569930f, 0.60876143f, 0.62166057f,
    0.63439328f, 0.64695615f, 0.65934582f, 0.67155895f, 0.68359230f, 0.69544264f, 0.70710678f,
    0.71858162f, 0.72986407f, 0.74095113f, 0.75183981f, 0.76252720f, 0.77301045f, 0.78328675f,
    0.79335334f, 0.80320753f, 0.81284668f, 0.82226822f, 0.83146961f, 0.84044840f, 0.84920218f,
    0.85772861f, 0.86602540f, 0.87409034f, 0.88192126f, 0.88951608f, 0.89687274f, 0.90398929f,
    0.91086382f, 0.91749450f, 0.92387953f, 0.93001722f, 0.93590593f, 0.94154407f, 0.94693013f,
    0.95206268f, 0.95694034f, 0.96156180f, 0.96592583f, 0.97003125f, 0.97387698f, 0.97746197f,
    0.98078528f, 0.98384601f, 0.98664333f, 0.98917651f, 0.99144486f, 0.99344778f, 0.99518473f,
    0.99665524f, 0.99785892f, 0.99879546f, 0.99946459f, 0.99986613f};

// ln(k) for k = 5..128: the abscissae of the start-up pink-noise fit.
constexpr std::size_t kFitStart = 5;
constexpr std::size_t kFitBins = kSpectrumSize - kFitStart;
constexpr std::array<float, kFitBins> kLogIndex{
    1.609438f, 1.791759f, 1.945910f, 2.079442f, 2.197225f, 2.302585f, 2.397895f, 2.484907f,
    2.564949f, 2.639057f, 2.708050f, 2.772589f, 2.833213f, 2.890372f, 2.944439f, 2.995732f,
    3.044522f, 3.091042f, 3.135494f, 3.178054f, 3.218876f, 3.258097f, 3.295837f, 3.332205f,
    3.367296f, 3.401197f, 3.433987f, 3.465736f, 3.496508f, 3.526361f, 3.555348f, 3.583519f,
    3.610918f, 3.637586f, 3.663562f, 3.688879f, 3.713572f, 3.737670f, 3.761200f, 3.784190f,
    3.806662f, 3.828641f, 3.850148f, 3.871201f, 3.891820f, 3.912023f, 3.931826f, 3.951244f,
    3.970292f, 3.988984f, 4.007333f, 4.025352f, 4.043051f, 4.060443f, 4.077537f, 4.094345f,
    4.110874f, 4.127134f, 4.143135f, 4.158883f, 4.174387f, 4.189655f, 4.204693f, 4.219508f,
    4.234107f, 4.248495f, 4.262680f, 4.276666f, 4.290459f, 4.304065f, 4.317488f, 4.330733f,
    4.343805f, 4.356709f, 4.369448f, 4.382027f, 4.394449f, 4.406719f, 4.418841f, 4.430817f,
    4.442651f, 4.454347f, 4.465908f, 4.477337f, 4.488636f, 4.499810f, 4.510860f, 4.521789f,
    4.532599f, 4.543295f, 4.553877f, 4.564348f, 4.574711f, 4.584967f, 4.595120f, 4.605170f,
    4.615121f, 4.624973f, 4.634729f, 4.644391f, 4.653960f, 4.663439f, 4.672829f, 4.682131f,
    4.691348f, 4.700480f, 4.709530f, 4.718499f, 4.727388f, 4.736198f, 4.744932f, 4.753590f,
    4.762174f, 4.770685f, 4.779123f, 4.787492f, 4.795791f, 4.804021f, 4.812184f, 4.820282f,
    4.828314f, 4.836282f, 4.844187f, 4.852030f};

constexpr float kOneOver129 = 1.0f / 129.0f;
constexpr float kPriorWeight = 0.98f;
constexpr float kCurrentWeight = 0.01999998f;  // 1 − 0.98 in single precision
constexpr std::int32_t kStartupFrames = 50;
constexpr std::int32_t kModelUpdateFrames = 500;

float limit(float v, float lo, float hi) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

void check_frame(std::span<const float> frame) {
  if (frame.size() != kFrameSize) [[unlikely]] {
    base::panic("noise suppressor frame must hold 160 samples, got " +
                std::to_string(frame.size()));
  }
}

// The analysis and synthesis window for every i < 256: rising side, flat top, falling
// side.
constexpr std::array<float, kFftSize> make_full_window() {
  std::array<float, kFftSize> w{};
  for (std::size_t i = 0; i < kFftSize; ++i) {
    w[i] = i < kOverlapSize ? kWindow[i] : (i <= 160 ? 1.0f : kWindow[kFftSize - i]);
  }
  return w;
}
constexpr std::array<float, kFftSize> kFullWindow = make_full_window();

// The loops over bins run four bins per lane group (bins 0..127) and bin 128 on its
// own; every lane computes what the scalar expression computes, in its order. The lane
// groups are SSE2 on x86-64, NEON on 64-bit Arm and four plain floats elsewhere; a
// comparison gives a mask of all-ones or all-zero lanes for select.
constexpr std::size_t kVectorBins = 128;
#if defined(__SSE2__)
using V = __m128;
inline V ld(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, V v) { _mm_storeu_ps(p, v); }
inline V sp(float x) { return _mm_set1_ps(x); }
inline V zero() { return _mm_setzero_ps(); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
inline V div(V a, V b) { return _mm_div_ps(a, b); }
inline V vsqrt(V a) { return _mm_sqrt_ps(a); }
inline V gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
inline V lt(V a, V b) { return _mm_cmplt_ps(a, b); }
inline V eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
inline V select(V mask, V yes, V no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
// a < b ? a : b and a > b ? a : b, lane by lane (the second operand when either is NaN).
inline V vmin(V a, V b) { return _mm_min_ps(a, b); }
inline V vmax(V a, V b) { return _mm_max_ps(a, b); }
inline V vabs(V v) { return _mm_andnot_ps(sp(-0.0f), v); }
// (even lanes of lo, even lanes of hi) and the odd ones: interleaved pairs split.
inline void split(V lo, V hi, V& re, V& im) {
  re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
inline V join_low(V re, V im) { return _mm_unpacklo_ps(re, im); }
inline V join_high(V re, V im) { return _mm_unpackhi_ps(re, im); }
// (v0, v0, v1, v2)
inline V shift_up(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 0)); }
// (o0, v1, v2, v3)
inline V keep_first(V v, V o) { return _mm_move_ss(v, o); }
// The bit pattern of each lane as an unsigned integer, high and low 16 bits.
inline void bit_halves(V x, V& hi, V& lo) {
  const __m128i bits = _mm_castps_si128(x);
  hi = _mm_cvtepi32_ps(_mm_srli_epi32(bits, 16));
  lo = _mm_cvtepi32_ps(_mm_and_si128(bits, _mm_set1_epi32(0xffff)));
}
#elif defined(__aarch64__)
using V = float32x4_t;
inline V ld(const float* p) { return vld1q_f32(p); }
inline void st(float* p, V v) { vst1q_f32(p, v); }
inline V sp(float x) { return vdupq_n_f32(x); }
inline V zero() { return vdupq_n_f32(0.0f); }
inline V add(V a, V b) { return vaddq_f32(a, b); }
inline V sub(V a, V b) { return vsubq_f32(a, b); }
inline V mul(V a, V b) { return vmulq_f32(a, b); }
inline V div(V a, V b) { return vdivq_f32(a, b); }
inline V vsqrt(V a) { return vsqrtq_f32(a); }
inline V gt(V a, V b) { return vreinterpretq_f32_u32(vcgtq_f32(a, b)); }
inline V lt(V a, V b) { return vreinterpretq_f32_u32(vcltq_f32(a, b)); }
inline V eq(V a, V b) { return vreinterpretq_f32_u32(vceqq_f32(a, b)); }
inline V select(V mask, V yes, V no) { return vbslq_f32(vreinterpretq_u32_f32(mask), yes, no); }
inline V vmin(V a, V b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
inline V vmax(V a, V b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
inline V vabs(V v) { return vabsq_f32(v); }
inline void split(V lo, V hi, V& re, V& im) {
  re = vuzp1q_f32(lo, hi);
  im = vuzp2q_f32(lo, hi);
}
inline V join_low(V re, V im) { return vzip1q_f32(re, im); }
inline V join_high(V re, V im) { return vzip2q_f32(re, im); }
inline V shift_up(V v) { return vextq_f32(vdupq_laneq_f32(v, 0), v, 3); }
inline V keep_first(V v, V o) { return vcopyq_laneq_f32(v, 0, o, 0); }
inline void bit_halves(V x, V& hi, V& lo) {
  const uint32x4_t bits = vreinterpretq_u32_f32(x);
  hi = vcvtq_f32_u32(vshrq_n_u32(bits, 16));
  lo = vcvtq_f32_u32(vandq_u32(bits, vdupq_n_u32(0xffff)));
}
#else
struct V {
  float v[4];
};
template <class Op>
inline V each(V a, V b, Op op) {
  return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
}
inline float mask_of(bool yes) { return std::bit_cast<float>(yes ? ~std::uint32_t{0} : std::uint32_t{0}); }
inline bool is_set(float mask) { return std::bit_cast<std::uint32_t>(mask) != 0; }
inline V ld(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void st(float* p, V x) { std::copy_n(x.v, 4, p); }
inline V sp(float x) { return {{x, x, x, x}}; }
inline V zero() { return sp(0.0f); }
inline V add(V a, V b) { return each(a, b, [](float x, float y) { return x + y; }); }
inline V sub(V a, V b) { return each(a, b, [](float x, float y) { return x - y; }); }
inline V mul(V a, V b) { return each(a, b, [](float x, float y) { return x * y; }); }
inline V div(V a, V b) { return each(a, b, [](float x, float y) { return x / y; }); }
inline V vsqrt(V a) { return each(a, a, [](float x, float) { return std::sqrt(x); }); }
inline V gt(V a, V b) { return each(a, b, [](float x, float y) { return mask_of(x > y); }); }
inline V lt(V a, V b) { return each(a, b, [](float x, float y) { return mask_of(x < y); }); }
inline V eq(V a, V b) { return each(a, b, [](float x, float y) { return mask_of(x == y); }); }
inline V select(V mask, V yes, V no) {
  V r;
  for (int l = 0; l < 4; ++l) r.v[l] = is_set(mask.v[l]) ? yes.v[l] : no.v[l];
  return r;
}
inline V vmin(V a, V b) { return each(a, b, [](float x, float y) { return x < y ? x : y; }); }
inline V vmax(V a, V b) { return each(a, b, [](float x, float y) { return x > y ? x : y; }); }
inline V vabs(V a) { return each(a, a, [](float x, float) { return std::fabs(x); }); }
inline void split(V lo, V hi, V& re, V& im) {
  re = {{lo.v[0], lo.v[2], hi.v[0], hi.v[2]}};
  im = {{lo.v[1], lo.v[3], hi.v[1], hi.v[3]}};
}
inline V join_low(V re, V im) { return {{re.v[0], im.v[0], re.v[1], im.v[1]}}; }
inline V join_high(V re, V im) { return {{re.v[2], im.v[2], re.v[3], im.v[3]}}; }
inline V shift_up(V x) { return {{x.v[0], x.v[0], x.v[1], x.v[2]}}; }
inline V keep_first(V x, V o) { return {{o.v[0], x.v[1], x.v[2], x.v[3]}}; }
inline void bit_halves(V x, V& hi, V& lo) {
  for (int l = 0; l < 4; ++l) {
    const auto bits = std::bit_cast<std::uint32_t>(x.v[l]);
    hi.v[l] = static_cast<float>(bits >> 16);
    lo.v[l] = static_cast<float>(bits & 0xffffu);
  }
}
#endif
// limit(v, lo, hi): v < lo ? lo : v, then v > hi ? hi : v (a NaN stays).
inline V vlimit(V v, V lo, V hi) { return vmin(hi, vmax(lo, v)); }
// fast_ln lane by lane: the bit pattern converted to float as an unsigned value.
inline V vfast_ln(V x) {
  V hi, lo;
  bit_halves(x, hi, lo);
  const V as_float = add(mul(hi, sp(65536.0f)), lo);
  constexpr float kOffset = std::bit_cast<float>(std::uint32_t{0xC2FDE2A9u});
  return mul(add(mul(as_float, sp(1.1920929e-7f)), sp(kOffset)), sp(0.69314718f));
}

}  // namespace

const LevelParameters& level_parameters(std::uint8_t level) {
  if (level >= kLevels.size()) [[unlikely]] {
    base::panic("noise suppression level must be 0 to 3, got " + std::to_string(level));
  }
  return kLevels[level];
}

NoiseSuppressor NoiseSuppressor::new_with_bands(std::uint8_t level, std::size_t num_bands) {
  return NoiseSuppressor(level_parameters(level), num_bands);
}

NoiseSuppressor::NoiseSuppressor(const LevelParameters& parameters, std::size_t num_bands)
    : fft_(kFftSize), parameters_(&parameters), num_bands_(num_bands) {
  if (num_bands > 1) state_.upper_band_delay.assign(num_bands - 1, Overlap{});
  for (auto& q : state_.log_quantiles) q.fill(8.0f);
  for (auto& d : state_.densities) d.fill(0.3f);
  state_.bin_log_lrt.fill(0.5f);
  state_.previous_analysis_magnitude.fill(1.0f);
  state_.filter.fill(1.0f);
}

void NoiseSuppressor::frame_and_window(std::span<const float> frame, Overlap& overlap) {
  std::copy(overlap.begin(), overlap.end(), frame_buffer_.begin());
  std::copy(frame.begin(), frame.end(), frame_buffer_.begin() + kOverlapSize);
  std::copy(frame.begin() + (kFrameSize - kOverlapSize), frame.end(), overlap.begin());
  for (std::size_t i = 0; i < kFftSize; i += 4) {
    st(&frame_buffer_[i], mul(ld(&frame_buffer_[i]), ld(&kFullWindow[i])));
  }
}

void NoiseSuppressor::transform_and_magnitude() {
  fft_.rdft(frame_buffer_);
  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V lo = ld(&frame_buffer_[2 * k]);
    const V hi = ld(&frame_buffer_[2 * k + 4]);
    V re, im;
    split(lo, hi, re, im);
    st(&real_[k], re);
    st(&imag_[k], im);
    st(&magnitude_[k], add(vsqrt(add(mul(re, re), mul(im, im))), sp(1.0f)));
  }
  real_[0] = frame_buffer_[0];
  imag_[0] = 0.0f;
  real_[128] = frame_buffer_[1];
  imag_[128] = 0.0f;
  magnitude_[0] = std::fabs(real_[0]) + 1.0f;
  magnitude_[128] = std::fabs(real_[128]) + 1.0f;
}

void NoiseSuppressor::analyze(std::span<const float> frame) {
  check_frame(frame);
  auto& s = state_;
  s.previous_noise_spectrum = s.noise_spectrum;

  float e = 0.0f;
  for (float v : s.analysis_overlap) e += v * v;
  for (float v : frame) e += v * v;
  if (e == 0.0f) return;

  std::int32_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.analyzed_frames) + 1u);
  if (n < 0) n = 0;
  s.analyzed_frames = n;

  frame_and_window(frame, s.analysis_overlap);
  transform_and_magnitude();

  float energy = 0.0f;
  float spectral_sum = 0.0f;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    energy += real_[k] * real_[k] + imag_[k] * imag_[k];
    spectral_sum += magnitude_[k];
  }
  energy /= 129.0f;

  quantile_noise_estimate();
  s.noise_spectrum = s.quantile_noise;
  if (n < kStartupFrames) startup_noise_model(n, spectral_sum);
  speech_probability(n, spectral_sum, energy);
  noise_spectrum_update();
  s.previous_analysis_magnitude = magnitude_;
}

void NoiseSuppressor::quantile_noise_estimate() {
  auto& s = state_;
  Spectrum& log_magnitude = log_magnitude_;
  for (std::size_t k = 0; k < kVectorBins; k += 4) st(&log_magnitude[k], vfast_ln(ld(&magnitude_[k])));
  log_magnitude[128] = fast_ln(magnitude_[128]);

  const std::array<std::int32_t, 3> counters_at_start = s.quantile_counters;
  for (std::size_t e = 0; e < 3; ++e) {
    const std::int32_t c = counters_at_start[e];
    const float cf = static_cast<float>(c);
    const float r = 1.0f / (cf + 1.0f);
    auto& quantiles = s.log_quantiles[e];
    auto& densities = s.densities[e];
    const V rv = sp(r);
    const V cfv = sp(cf);
    for (std::size_t k = 0; k < kVectorBins; k += 4) {
      V q = ld(&quantiles[k]);
      const V d = ld(&densities[k]);
      const V lm = ld(&log_magnitude[k]);
      const V step = mul(select(gt(d, sp(1.0f)), div(sp(40.0f), d), sp(40.0f)), rv);
      q = select(gt(lm, q), add(q, mul(sp(0.25f), step)), sub(q, mul(sp(0.75f), step)));
      st(&quantiles[k], q);
      const V near = lt(vabs(sub(lm, q)), sp(0.01f));
      st(&densities[k], select(near, mul(add(mul(cfv, d), sp(50.0f)), rv), d));
    }
    for (std::size_t k = kVectorBins; k < kSpectrumSize; ++k) {
      float q = quantiles[k];
      const float d = densities[k];
      const float step = (d > 1.0f ? 40.0f / d : 40.0f) * r;
      if (log_magnitude[k] > q) {
        q += 0.25f * step;
      } else {
        q -= 0.75f * step;
      }
      quantiles[k] = q;
      if (std::fabs(log_magnitude[k] - q) < 0.01f) densities[k] = (cf * d + 50.0f) * r;
    }
    s.quantile_counters[e] = c >= 200 ? 1 : c + 1;
  }

  int selected = -1;
  if (s.quantile_updates < 200) {
    ++s.quantile_updates;
    selected = 2;
  } else {
    for (int e = 2; e >= 0; --e) {
      if (counters_at_start[static_cast<std::size_t>(e)] >= 200) {
        selected = e;
        break;
      }
    }
  }
  if (selected >= 0) {
    const auto& quantiles = s.log_quantiles[static_cast<std::size_t>(selected)];
    for (std::size_t k = 0; k < kSpectrumSize; ++k) s.quantile_noise[k] = fast_exp(quantiles[k]);
  }
}

void NoiseSuppressor::startup_noise_model(std::int32_t n, float spectral_sum) {
  auto& s = state_;
  float sum_l = 0.0f;
  float sum_ll = 0.0f;
  float sum_m = 0.0f;
  float sum_lm = 0.0f;
  for (std::size_t i = 0; i < kFitBins; ++i) {
    const float l = kLogIndex[i];
    const float m = fast_ln(magnitude_[i + kFitStart]);
    sum_l += l;
    sum_ll += l * l;
    sum_m += m;
    sum_lm += l * m;
  }
  s.white_noise_sum += spectral_sum * kOneOver129 * parameters_->over_subtraction;
  const float bins = static_cast<float>(kFitBins);
  const float d = sum_ll * bins - sum_l * sum_l;
  float a = (sum_ll * sum_m - sum_l * sum_lm) / d;
  a = a < 0.0f ? 0.0f : a;
  s.pink_intercept_sum += a;
  const float b = limit((sum_l * sum_m - bins * sum_lm) / d, 0.0f, 1.0f);
  s.pink_slope_sum += b;

  const float nf = static_cast<float>(n);
  const float r = 1.0f / (nf + 1.0f);
  float amplitude = 0.0f;
  float power = 0.0f;
  if (s.pink_slope_sum > 0.0f) {
    amplitude = fast_exp(s.pink_intercept_sum * r) * (nf + 1.0f);
    power = s.pink_slope_sum * r;
  }
  if (s.pink_slope_sum == 0.0f) {
    s.model_noise_spectrum.fill(s.white_noise_sum);
  } else {
    for (std::size_t k = 0; k < kSpectrumSize; ++k) {
      const float index = static_cast<float>(std::max(k, kFitStart));
      s.model_noise_spectrum[k] = amplitude / fast_pow(index, power);
    }
  }
  const float startup_left = static_cast<float>(kStartupFrames - n);
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    s.noise_spectrum[k] =
        (s.noise_spectrum[k] * nf + s.model_noise_spectrum[k] * startup_left * r) * 0.02f;
  }
}

void NoiseSuppressor::speech_probability(std::int32_t n, float spectral_sum, float energy) {
  auto& s = state_;
  Spectrum& posterior_snr = scratch_a_;
  Spectrum& prior_snr = scratch_b_;
  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V m = ld(&magnitude_[k]);
    const V noise = ld(&s.noise_spectrum[k]);
    const V posterior = select(gt(m, noise),
                               sub(div(m, add(noise, sp(0.0001f))), sp(1.0f)), zero());
    const V previous = mul(div(ld(&s.previous_analysis_magnitude[k]),
                               add(ld(&s.previous_noise_spectrum[k]), sp(0.0001f))),
                           ld(&s.filter[k]));
    st(&posterior_snr[k], posterior);
    st(&prior_snr[k], add(mul(sp(kPriorWeight), previous), mul(sp(kCurrentWeight), posterior)));
  }
  for (std::size_t k = kVectorBins; k < kSpectrumSize; ++k) {
    const float m = magnitude_[k];
    posterior_snr[k] =
        m > s.noise_spectrum[k] ? m / (s.noise_spectrum[k] + 0.0001f) - 1.0f : 0.0f;
    const float previous =
        s.previous_analysis_magnitude[k] / (s.previous_noise_spectrum[k] + 0.0001f) * s.filter[k];
    prior_snr[k] = kPriorWeight * previous + kCurrentWeight * posterior_snr[k];
  }

  const float nf = static_cast<float>(n);
  if (n <= 199) s.difference_normalization = (s.difference_normalization * nf + energy) / (nf + 1.0f);

  // Spectral flatness: geometric over arithmetic mean, bin 0 left out of both sums.
  float log_sum = 0.0f;
  for (std::size_t k = 1; k < kSpectrumSize; ++k) log_sum += log_magnitude_[k];
  const float num = log_sum * kOneOver129;
  const float den = (spectral_sum - magnitude_[0]) * kOneOver129;
  s.flatness_feature += 0.3f * (fast_exp(num) / den - s.flatness_feature);

  // Spectral difference against the pause noise spectrum.
  float noise_sum = 0.0f;
  for (float v : s.pause_noise_spectrum) noise_sum += v;
  const float noise_mean = noise_sum * kOneOver129;
  const float signal_mean = spectral_sum * kOneOver129;
  float covariance = 0.0f;
  float noise_variance = 0.0f;
  float signal_variance = 0.0f;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    const float ds = magnitude_[k] - signal_mean;
    const float dn = s.pause_noise_spectrum[k] - noise_mean;
    covariance += ds * dn;
    noise_variance += dn * dn;
    signal_variance += ds * ds;
  }
  covariance *= kOneOver129;
  noise_variance *= kOneOver129;
  signal_variance *= kOneOver129;
  const float difference = (signal_variance - covariance * covariance / (noise_variance + 0.0001f)) /
                           (s.difference_normalization + 0.0001f);
  s.difference_feature += 0.3f * (difference - s.difference_feature);

  s.energy_sum += energy;
  s.frames_to_model_update -= 1;
  if (s.frames_to_model_update > 0) {
    s.histograms.update(s.lrt_feature, s.flatness_feature, s.difference_feature);
  } else {
    histograms::update_feature_model(s.histograms, s.feature_model);
    s.histograms.clear();
    s.frames_to_model_update = kModelUpdateFrames;
    s.difference_normalization =
        0.5f * (s.difference_normalization + s.energy_sum / static_cast<float>(kModelUpdateFrames));
    s.energy_sum = 0.0f;
  }

  // Likelihood ratio per bin and its average.
  float lrt_sum = 0.0f;
  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V prior = ld(&prior_snr[k]);
    const V t1 = add(sp(1.0f), mul(sp(2.0f), prior));
    const V t2 = div(mul(sp(2.0f), prior), add(t1, sp(0.0001f)));
    const V b = mul(add(ld(&posterior_snr[k]), sp(1.0f)), t2);
    const V old = ld(&s.bin_log_lrt[k]);
    st(&s.bin_log_lrt[k], add(old, mul(sp(0.5f), sub(sub(b, vfast_ln(t1)), old))));
  }
  for (std::size_t k = 0; k < kVectorBins; ++k) lrt_sum += s.bin_log_lrt[k];
  for (std::size_t k = kVectorBins; k < kSpectrumSize; ++k) {
    const float t1 = 1.0f + 2.0f * prior_snr[k];
    const float t2 = 2.0f * prior_snr[k] / (t1 + 0.0001f);
    const float b = (posterior_snr[k] + 1.0f) * t2;
    s.bin_log_lrt[k] += 0.5f * (b - fast_ln(t1) - s.bin_log_lrt[k]);
    lrt_sum += s.bin_log_lrt[k];
  }
  s.lrt_feature = lrt_sum * kOneOver129;

  const auto& model = s.feature_model;
  const float w_lrt = s.lrt_feature < model.lrt_threshold ? 8.0f : 4.0f;
  const float i_lrt = 0.5f * (std::tanh(w_lrt * (s.lrt_feature - model.lrt_threshold)) + 1.0f);
  const float w_flat = s.flatness_feature > model.flatness_threshold ? 8.0f : 4.0f;
  const float i_flat =
      0.5f * (std::tanh(w_flat * (model.flatness_threshold - s.flatness_feature)) + 1.0f);
  const float w_diff = s.difference_feature < model.difference_threshold ? 8.0f : 4.0f;
  const float i_diff =
      0.5f * (std::tanh(w_diff * (s.difference_feature - model.difference_threshold)) + 1.0f);
  const float indicator =
      model.lrt_weight * i_lrt + model.flatness_weight * i_flat + model.difference_weight * i_diff;

  s.prior_speech_probability += 0.1f * (indicator - s.prior_speech_probability);
  s.prior_speech_probability = limit(s.prior_speech_probability, 0.01f, 1.0f);

  const float g = (1.0f - s.prior_speech_probability) / (s.prior_speech_probability + 0.0001f);
  Spectrum& decay = scratch_a_;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) decay[k] = fast_exp(-s.bin_log_lrt[k]);
  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    st(&s.speech_probability[k], div(sp(1.0f), add(sp(1.0f), mul(sp(g), ld(&decay[k])))));
  }
  s.speech_probability[128] = 1.0f / (1.0f + g * decay[128]);
}

void NoiseSuppressor::noise_spectrum_update() {
  auto& s = state_;
  // The smoothing of bin k depends on bin k-1 only through the probability of bin k-1.
  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V p = ld(&s.speech_probability[k]);
    V p_before = k == 0 ? shift_up(p) : ld(&s.speech_probability[k - 1]);
    V gp = select(gt(p_before, sp(0.2f)), sp(0.99f), sp(0.9f));
    if (k == 0) gp = keep_first(gp, sp(0.9f));
    const V m = ld(&magnitude_[k]);
    const V v = ld(&s.previous_noise_spectrum[k]);
    const V mix = add(mul(sub(sp(1.0f), p), m), mul(p, v));
    const V u = add(mul(gp, v), mul(sub(sp(1.0f), gp), mix));
    const V gamma = select(gt(p, sp(0.2f)), sp(0.99f), sp(0.9f));
    const V pause = ld(&s.pause_noise_spectrum[k]);
    st(&s.pause_noise_spectrum[k],
       select(lt(p, sp(0.2f)), add(pause, mul(sp(0.05f), sub(m, pause))), pause));
    const V other = vmin(u, add(mul(gamma, v), mul(sub(sp(1.0f), gamma), mix)));
    st(&s.noise_spectrum[k], select(eq(gamma, gp), u, other));
  }
  float gamma_previous = s.speech_probability[kVectorBins - 1] > 0.2f ? 0.99f : 0.9f;
  for (std::size_t k = kVectorBins; k < kSpectrumSize; ++k) {
    const float p = s.speech_probability[k];
    const float m = magnitude_[k];
    const float v = s.previous_noise_spectrum[k];
    const float u = gamma_previous * v + (1.0f - gamma_previous) * ((1.0f - p) * m + p * v);
    const float gamma = p > 0.2f ? 0.99f : 0.9f;
    if (p < 0.2f) s.pause_noise_spectrum[k] += 0.05f * (m - s.pause_noise_spectrum[k]);
    if (gamma == gamma_previous) {
      s.noise_spectrum[k] = u;
    } else {
      s.noise_spectrum[k] = std::min(gamma * v + (1.0f - gamma) * ((1.0f - p) * m + p * v), u);
    }
    gamma_previous = gamma;
  }
}

void NoiseSuppressor::process(std::span<float> frame) {
  check_frame(frame);
  auto& s = state_;
  const float o = parameters_->over_subtraction;
  const float g_min = parameters_->minimum_gain;
  const std::int32_t n = s.analyzed_frames;

  frame_and_window(frame, s.process_overlap);
  float energy_before = 0.0f;
  for (float v : frame_buffer_) energy_before += v * v;
  transform_and_magnitude();

  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V previous = mul(div(ld(&s.previous_process_magnitude[k]),
                               add(ld(&s.previous_noise_spectrum[k]), sp(0.0001f))),
                           ld(&s.filter[k]));
    const V m = ld(&magnitude_[k]);
    const V noise = ld(&s.noise_spectrum[k]);
    const V current = select(gt(m, noise),
                             sub(div(m, add(noise, sp(0.0001f))), sp(1.0f)), zero());
    const V snr = add(mul(sp(kPriorWeight), previous), mul(sp(kCurrentWeight), current));
    st(&s.filter[k], vlimit(div(snr, add(sp(o), snr)), sp(g_min), sp(1.0f)));
  }
  for (std::size_t k = kVectorBins; k < kSpectrumSize; ++k) {
    const float previous =
        s.previous_process_magnitude[k] / (s.previous_noise_spectrum[k] + 0.0001f) * s.filter[k];
    const float m = magnitude_[k];
    const float current =
        m > s.noise_spectrum[k] ? m / (s.noise_spectrum[k] + 0.0001f) - 1.0f : 0.0f;
    const float snr = kPriorWeight * previous + kCurrentWeight * current;
    s.filter[k] = limit(snr / (o + snr), g_min, 1.0f);
  }

  if (n < kStartupFrames) {
    const float nf = static_cast<float>(n);
    const float startup_left = static_cast<float>(kStartupFrames - n);
    for (std::size_t k = 0; k < kSpectrumSize; ++k) {
      s.startup_magnitude_sum[k] += magnitude_[k];
      const float f0 = limit((s.startup_magnitude_sum[k] - o * s.model_noise_spectrum[k]) /
                                 (s.startup_magnitude_sum[k] + 0.0001f),
                             g_min, 1.0f);
      s.filter[k] = (f0 * startup_left + s.filter[k] * nf) * 0.02f;
    }
  }

  s.previous_process_magnitude = magnitude_;
  if (num_bands_ >= 2) upper_band_gain_update();

  for (std::size_t k = 0; k < kVectorBins; k += 4) {
    const V f = ld(&s.filter[k]);
    const V re = mul(ld(&real_[k]), f);
    const V im = mul(ld(&imag_[k]), f);
    st(&frame_buffer_[2 * k], join_low(re, im));
    st(&frame_buffer_[2 * k + 4], join_high(re, im));
  }
  frame_buffer_[1] = real_[128] * s.filter[128];
  fft_.irdft(frame_buffer_);
  for (std::size_t i = 0; i < kFftSize; i += 4) {
    st(&frame_buffer_[i], mul(ld(&frame_buffer_[i]), sp(0.0078125f)));
  }

  float energy_after = 0.0f;
  for (float v : frame_buffer_) energy_after += v * v;

  float a = 1.0f;
  if (n > 200 && parameters_->level_correction) {
    const float p = s.prior_speech_probability;
    const float g = std::sqrt(energy_after / (energy_before + 1.0f));
    float s1 = 1.0f;
    if (g > 0.5f) {
      s1 = 1.0f + 1.3f * (g - 0.5f);
      if (g * s1 > 1.0f) s1 = 1.0f / g;
    }
    float s2 = 1.0f;
    if (g < 0.5f) s2 = 1.0f - 0.3f * (0.5f - std::max(g, g_min));
    a = p * s1 + (1.0f - p) * s2;
  }
  for (std::size_t i = 0; i < kFftSize; i += 4) {
    st(&frame_buffer_[i], mul(mul(ld(&frame_buffer_[i]), ld(&kFullWindow[i])), sp(a)));
  }

  for (std::size_t i = 0; i < kOverlapSize; ++i) frame[i] = s.synthesis_overlap[i] + frame_buffer_[i];
  for (std::size_t i = kOverlapSize; i < kFrameSize; ++i) frame[i] = frame_buffer_[i];
  std::copy(frame_buffer_.begin() + kFrameSize, frame_buffer_.end(), s.synthesis_overlap.begin());
  clamp_frame(frame);
}

void NoiseSuppressor::upper_band_gain_update() {
  auto& s = state_;
  float p = 0.0f;
  float f = 0.0f;
  for (std::size_t k = 96; k < 128; ++k) {
    p += s.speech_probability[k];
    f += s.filter[k];
  }
  p *= 0.03125f;
  f *= 0.03125f;
  float magnitude_sum = 0.0f;
  float analysis_sum = 0.0f;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    magnitude_sum += magnitude_[k];
    analysis_sum += s.previous_analysis_magnitude[k];
  }
  p = p * magnitude_sum / analysis_sum;
  float g = 0.5f * (1.0f + std::tanh(2.0f * p - 1.0f));
  g = p >= 0.5f ? 0.25f * g + 0.75f * f : 0.5f * g + 0.5f * f;
  s.upper_band_gain = limit(g, parameters_->minimum_gain, 1.0f);
}

void NoiseSuppressor::process_upper_band(std::span<float> frame, std::size_t index, float gain) {
  check_frame(frame);
  auto& lines = state_.upper_band_delay;
  if (index >= lines.size()) [[unlikely]] {
    base::panic("upper band index " + std::to_string(index) + " out of range for " +
                std::to_string(lines.size()) + " delay lines");
  }
  Overlap& d = lines[index];
  std::array<float, kFrameSize> out;
  std::copy(d.begin(), d.end(), out.begin());
  std::copy(frame.begin(), frame.begin() + (kFrameSize - kOverlapSize), out.begin() + kOverlapSize);
  std::copy(frame.begin() + (kFrameSize - kOverlapSize), frame.end(), d.begin());
  for (std::size_t i = 0; i < kFrameSize; ++i) frame[i] = out[i] * gain;
}

void NoiseSuppressor::clamp_frame(std::span<float> frame) {
  check_frame(frame);
  for (std::size_t i = 0; i < kFrameSize; i += 4) {
    st(&frame[i], vlimit(ld(&frame[i]), sp(-32768.0f), sp(32767.0f)));
  }
}

}  // namespace tambrel_ns::noise_suppressor
