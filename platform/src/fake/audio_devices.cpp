// The fake audio device layer and the WAV reader its tests feed it with.
#include "platform/fake/audio_devices.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform::fake {

using platform::audio::AudioStream;
using platform::audio::InputDataCallback;
using platform::audio::OutputDataCallback;
using platform::audio::StreamConfig;
using platform::audio::StreamErrorCallback;
using platform::audio::StreamRequest;

namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

base::Result<WavData> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read wav " + path + ": cannot open");
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("read wav " + path + ": not a RIFF WAVE file");
  }
  WavData out;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = pos + 8;
    if (body + size > bytes.size() && std::memcmp(chunk, "data", 4) != 0) break;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      format = le16(chunk + 8);
      out.channels = le16(chunk + 10);
      out.sample_rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      if (format == 0xFFFE && size >= 26) format = le16(chunk + 32);  // extensible: sub-format
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt || out.channels == 0) return std::unexpected("read wav " + path + ": data before format");
      const std::size_t avail = std::min(size, bytes.size() - body);
      if (format == 1 && bits == 16) {
        out.samples.reserve(avail / 2);
        for (std::size_t i = 0; i + 1 < avail; i += 2) {
          const auto v = static_cast<std::int16_t>(le16(bytes.data() + body + i));
          out.samples.push_back(static_cast<float>(v) / 32768.0F);
        }
      } else if (format == 3 && bits == 32) {
        out.samples.resize(avail / 4);
        std::memcpy(out.samples.data(), bytes.data() + body, out.samples.size() * 4);
      } else {
        return std::unexpected("read wav " + path + ": unsupported sample format");
      }
      return out;
    }
    pos = body + size + (size & 1U);
  }
  return std::unexpected("read wav " + path + ": no data chunk");
}

struct FakeAudioDevice::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t streams_built = 0;
  std::size_t plays = 0;
  std::size_t pauses = 0;
  std::optional<StreamRequest> last_request;
  bool vanished = false;
  std::optional<std::size_t> vanish_after;
  std::size_t blocks = 0;  // blocks delivered or rendered, for vanish_after
  std::vector<float> recorded;

  struct Stream {
    bool input = true;
    bool playing = false;
    bool in_callback = false;
    bool closing = false;
    std::uint16_t channels = 1;
    InputDataCallback in_data;
    OutputDataCallback out_data;
    StreamErrorCallback error;
    // An input stream plays the capture from its start on a thread of its own, begun by
    // its first play and joined when the stream closes.
    bool capture_started = false;
    std::thread capture_thread;
  };
  // The streams built last; a device serves several input streams at once, as a real
  // one does (a new recording may open it before the last one has closed its stream),
  // and all of them stay in `open_inputs` until they close.
  std::shared_ptr<Stream> input_stream;
  std::shared_ptr<Stream> output_stream;
  std::vector<std::shared_ptr<Stream>> open_inputs;

  // Capture.
  std::vector<float> capture;
  std::size_t block_frames = 480;
  bool released = true;
  bool capture_finished = false;  // of the input stream built last
  std::optional<std::chrono::microseconds> silence_after;

  // Called with the lock held; returns the error callback to run after unlocking.
  StreamErrorCallback count_block_locked() {
    ++blocks;
    if (vanish_after && blocks >= *vanish_after && !vanished) return vanish_locked();
    return {};
  }
  StreamErrorCallback vanish_locked() {
    vanished = true;
    StreamErrorCallback first;
    std::vector<Stream*> open;
    for (const auto& s : open_inputs) open.push_back(s.get());
    if (output_stream) open.push_back(output_stream.get());
    for (auto* s : open) {
      s->playing = false;
      if (s->error) {
        auto cb = s->error;
        if (!first) {
          first = cb;
        } else {
          // A second stream: its own callback too (rare in tests; both get the text).
          auto prev = first;
          first = [prev, cb](const std::string& t) { prev(t); cb(t); };
        }
      }
    }
    cv.notify_all();
    return first;
  }

  void capture_loop(std::shared_ptr<Stream> stream) {
    const std::size_t channels = stream->channels;
    const std::size_t total_frames = channels == 0 ? 0 : capture.size() / channels;
    std::size_t frame = 0;
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return stream->closing || (stream->playing && released); });
      if (stream->closing || frame >= total_frames) break;
      const std::size_t n = std::min(block_frames, total_frames - frame);
      stream->in_callback = true;
      lock.unlock();
      stream->in_data(std::span<const float>(capture.data() + frame * channels, n * channels));
      lock.lock();
      stream->in_callback = false;
      frame += n;
      cv.notify_all();
      if (auto err = count_block_locked()) {
        lock.unlock();
        err(kVanishedText);
        lock.lock();
        break;
      }
      if (frame >= total_frames) break;
    }
    if (input_stream == stream) capture_finished = true;
    cv.notify_all();
    if (!silence_after || vanished) return;
    // The paced tail: a device's own rate, not a time rule of a test.
    const std::vector<float> silence(block_frames * channels, 0.0F);
    while (!stream->closing) {
      if (cv.wait_for(lock, *silence_after, [&] { return stream->closing; })) break;
      if (!stream->playing) continue;
      stream->in_callback = true;
      lock.unlock();
      stream->in_data(std::span<const float>(silence));
      lock.lock();
      stream->in_callback = false;
      cv.notify_all();
    }
  }
};

namespace {

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioDevice::State> state,
             std::shared_ptr<FakeAudioDevice::State::Stream> stream,
             std::optional<std::string> play_error, std::optional<std::string> pause_error)
      : state_(std::move(state)), stream_(std::move(stream)),
        play_error_(std::move(play_error)), pause_error_(std::move(pause_error)) {}

  ~FakeStream() override {
    std::thread to_join;
    {
      std::unique_lock lock(state_->mutex);
      stream_->closing = true;
      stream_->playing = false;
      state_->cv.notify_all();
      state_->cv.wait(lock, [&] { return !stream_->in_callback; });
      if (stream_->input) {
        to_join = std::move(stream_->capture_thread);
        std::erase(state_->open_inputs, stream_);
        if (state_->input_stream == stream_) state_->input_stream.reset();
      }
      if (!stream_->input && state_->output_stream == stream_) state_->output_stream.reset();
    }
    if (to_join.joinable()) to_join.join();
  }
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  base::Status play() override {
    const std::lock_guard lock(state_->mutex);
    ++state_->plays;
    if (play_error_) return std::unexpected(*play_error_);
    if (state_->vanished) return std::unexpected(std::string(kVanishedText));
    stream_->playing = true;
    if (stream_->input && !stream_->capture_started) {
      stream_->capture_started = true;
      stream_->capture_thread = std::thread([state = state_, s = stream_] { state->capture_loop(s); });
    }
    state_->cv.notify_all();
    return {};
  }

  base::Status pause() override {
    std::unique_lock lock(state_->mutex);
    ++state_->pauses;
    if (pause_error_) return std::unexpected(*pause_error_);
    stream_->playing = false;
    if (std::this_thread::get_id() != stream_->capture_thread.get_id()) {
      state_->cv.wait(lock, [&] { return !stream_->in_callback; });
    }
    return {};
  }

 private:
  std::shared_ptr<FakeAudioDevice::State> state_;
  std::shared_ptr<FakeAudioDevice::State::Stream> stream_;
  std::optional<std::string> play_error_;
  std::optional<std::string> pause_error_;
};

}  // namespace

FakeAudioDevice::FakeAudioDevice(FakeDeviceSpec spec)
    : spec_(std::move(spec)), state_(std::make_shared<State>()) {
  state_->capture = spec_.capture;
  state_->block_frames = std::max<std::size_t>(1, spec_.capture_block_frames);
  state_->released = !spec_.hold_capture;
  state_->vanish_after = spec_.vanish_after_blocks;
  state_->silence_after = spec_.silence_after_capture;
}

FakeAudioDevice::~FakeAudioDevice() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& s : state_->open_inputs) {
      s->closing = true;
      threads.push_back(std::move(s->capture_thread));
    }
    state_->cv.notify_all();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

base::Result<std::string> FakeAudioDevice::name() const {
  if (spec_.name_fails) return std::unexpected(std::string("device name unavailable"));
  return spec_.name;
}

base::Result<StreamConfig> FakeAudioDevice::default_input_config() const {
  if (spec_.config_error) return std::unexpected(*spec_.config_error);
  if (!spec_.input) return std::unexpected(std::string("device has no input"));
  return spec_.input_config;
}

base::Result<StreamConfig> FakeAudioDevice::default_output_config() const {
  if (spec_.config_error) return std::unexpected(*spec_.config_error);
  if (!spec_.output) return std::unexpected(std::string("device has no output"));
  return spec_.output_config;
}

base::Result<std::unique_ptr<AudioStream>> FakeAudioDevice::build_input_stream(
    const StreamRequest& request, InputDataCallback data, StreamErrorCallback error) {
  const std::lock_guard lock(state_->mutex);
  if (spec_.build_error) return std::unexpected(*spec_.build_error);
  if (state_->vanished) return std::unexpected(std::string(kVanishedText));
  auto s = std::make_shared<State::Stream>();
  s->input = true;
  s->channels = request.channels;
  s->in_data = std::move(data);
  s->error = std::move(error);
  state_->input_stream = s;
  state_->open_inputs.push_back(s);
  state_->capture_finished = false;
  ++state_->streams_built;
  state_->last_request = request;
  return std::unique_ptr<AudioStream>(
      std::make_unique<FakeStream>(state_, s, spec_.play_error, spec_.pause_error));
}

base::Result<std::unique_ptr<AudioStream>> FakeAudioDevice::build_output_stream(
    const StreamRequest& request, OutputDataCallback data, StreamErrorCallback error) {
  const std::lock_guard lock(state_->mutex);
  if (spec_.build_error) return std::unexpected(*spec_.build_error);
  if (state_->vanished) return std::unexpected(std::string(kVanishedText));
  auto s = std::make_shared<State::Stream>();
  s->input = false;
  s->channels = request.channels;
  s->out_data = std::move(data);
  s->error = std::move(error);
  state_->output_stream = s;
  ++state_->streams_built;
  state_->last_request = request;
  return std::unique_ptr<AudioStream>(
      std::make_unique<FakeStream>(state_, s, spec_.play_error, spec_.pause_error));
}

void FakeAudioDevice::release_capture() {
  const std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->cv.notify_all();
}

bool FakeAudioDevice::wait_capture_finished() {
  std::unique_lock lock(state_->mutex);
  if (!state_->input_stream && !state_->capture_finished) return false;
  state_->cv.wait(lock, [&] { return state_->capture_finished || !state_->input_stream; });
  return true;
}

std::size_t FakeAudioDevice::render_output(std::size_t blocks, std::size_t frames) {
  std::size_t rendered = 0;
  std::thread worker([&] {
    std::unique_lock lock(state_->mutex);
    for (std::size_t b = 0; b < blocks; ++b) {
      auto s = state_->output_stream;
      if (!s || !s->playing || s->closing) break;
      s->in_callback = true;
      lock.unlock();
      std::vector<float> buffer(frames * s->channels, 0.0F);
      s->out_data(buffer);
      lock.lock();
      s->in_callback = false;
      state_->recorded.insert(state_->recorded.end(), buffer.begin(), buffer.end());
      ++rendered;
      state_->cv.notify_all();
      if (auto err = state_->count_block_locked()) {
        lock.unlock();
        err(kVanishedText);
        lock.lock();
        break;
      }
    }
  });
  worker.join();
  return rendered;
}

std::vector<float> FakeAudioDevice::recorded() const {
  const std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

void FakeAudioDevice::vanish() {
  StreamErrorCallback err;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->vanished) return;
    err = state_->vanish_locked();
    state_->cv.wait(lock, [&] {
      return std::none_of(state_->open_inputs.begin(), state_->open_inputs.end(),
                          [](const auto& s) { return s->in_callback; }) &&
             !(state_->output_stream && state_->output_stream->in_callback);
    });
  }
  if (err) err(kVanishedText);
  const std::lock_guard lock(state_->mutex);
  state_->capture_finished = true;
  state_->cv.notify_all();
}

std::size_t FakeAudioDevice::open_inputs() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open_inputs.size();
}

std::size_t FakeAudioDevice::streams_built() const {
  const std::lock_guard lock(state_->mutex);
  return state_->streams_built;
}
std::size_t FakeAudioDevice::plays() const {
  const std::lock_guard lock(state_->mutex);
  return state_->plays;
}
std::size_t FakeAudioDevice::pauses() const {
  const std::lock_guard lock(state_->mutex);
  return state_->pauses;
}
bool FakeAudioDevice::playing() const {
  const std::lock_guard lock(state_->mutex);
  return std::any_of(state_->open_inputs.begin(), state_->open_inputs.end(),
                     [](const auto& s) { return s->playing; }) ||
         (state_->output_stream && state_->output_stream->playing);
}
std::optional<StreamRequest> FakeAudioDevice::last_request() const {
  const std::lock_guard lock(state_->mutex);
  return state_->last_request;
}

std::shared_ptr<FakeAudioDevice> FakeAudioHost::add_device(FakeDeviceSpec spec) {
  auto name = spec.name;
  auto device = std::make_shared<FakeAudioDevice>(std::move(spec));
  const std::lock_guard lock(mutex_);
  devices_.emplace_back(std::move(name), device);
  return device;
}

void FakeAudioHost::set_default_input(std::optional<std::string> name) {
  const std::lock_guard lock(mutex_);
  default_input_ = std::move(name);
}
void FakeAudioHost::set_default_output(std::optional<std::string> name) {
  const std::lock_guard lock(mutex_);
  default_output_ = std::move(name);
}
void FakeAudioHost::fail_listing(std::optional<std::string> error) {
  const std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> FakeAudioHost::devices() {
  const std::lock_guard lock(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<std::shared_ptr<platform::audio::AudioDevice>> out;
  for (const auto& [name, device] : devices_) out.push_back(device);
  return out;
}

std::shared_ptr<FakeAudioDevice> FakeAudioHost::find(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const auto& [n, device] : devices_) {
    if (n == *name) return device;
  }
  return nullptr;
}

std::shared_ptr<platform::audio::AudioDevice> FakeAudioHost::default_input_device() {
  const std::lock_guard lock(mutex_);
  return find(default_input_);
}
std::shared_ptr<platform::audio::AudioDevice> FakeAudioHost::default_output_device() {
  const std::lock_guard lock(mutex_);
  return find(default_output_);
}

}  // namespace platform::fake
