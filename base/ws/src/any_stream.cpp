// The two stream kinds behind AnyStream. Their reads, writes and teardowns are the only
// instantiations of the TCP and TLS stream operations for every WebSocket and HTTP
// template written over AnyStream.
#include "base/ws/any_stream.h"

#include <type_traits>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace base::ws {

namespace beast = boost::beast;
using boost::system::error_code;

class AnyStream::Layer {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer() = default;

  [[nodiscard]] virtual bool is_tls() const noexcept = 0;
  [[nodiscard]] virtual beast::tcp_stream& tcp() noexcept = 0;
  virtual void async_read_some(const MutableBufferList& buffers, TransferHandler handler) = 0;
  virtual void async_write_some(const ConstBufferList& buffers, TransferHandler handler) = 0;
  virtual void teardown(beast::role_type role, error_code& ec) = 0;
  virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;
};

namespace {

// Beast's own teardown of each kind, found as Beast's WebSocket stream finds it.
template <class Stream>
void teardown_of(beast::role_type role, Stream& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream, ec);
}

template <class Stream>
void async_teardown_of(beast::role_type role, Stream& stream, AnyStream::TeardownHandler handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream, std::move(handler));
}

// One stream kind behind AnyStream: a plain TCP stream, or TLS over one.
template <class Stream>
class StreamLayer final : public AnyStream::Layer {
 public:
  explicit StreamLayer(Stream stream) : stream_(std::move(stream)) {}

  bool is_tls() const noexcept override { return !std::is_same_v<Stream, beast::tcp_stream>; }
  beast::tcp_stream& tcp() noexcept override { return beast::get_lowest_layer(stream_); }
  void async_read_some(const MutableBufferList& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void async_write_some(const ConstBufferList& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, error_code& ec) override { teardown_of(role, stream_, ec); }
  void async_teardown(beast::role_type role, AnyStream::TeardownHandler handler) override {
    async_teardown_of(role, stream_, std::move(handler));
  }

 private:
  Stream stream_;
};

}  // namespace

AnyStream::AnyStream(beast::tcp_stream stream)
    : layer_(std::make_unique<StreamLayer<beast::tcp_stream>>(std::move(stream))), executor_(layer_->tcp().get_executor()) {}

AnyStream::AnyStream(beast::ssl_stream<beast::tcp_stream> stream)
    : layer_(std::make_unique<StreamLayer<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream))), executor_(layer_->tcp().get_executor()) {}

AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

bool AnyStream::is_tls() const noexcept { return layer_->is_tls(); }
beast::tcp_stream& AnyStream::next_layer() noexcept { return layer_->tcp(); }

void AnyStream::start_read(const MutableBufferList& buffers, TransferHandler handler) {
  layer_->async_read_some(buffers, std::move(handler));
}

void AnyStream::start_write(const ConstBufferList& buffers, TransferHandler handler) {
  layer_->async_write_some(buffers, std::move(handler));
}

void AnyStream::teardown(beast::role_type role, error_code& ec) { layer_->teardown(role, ec); }

void AnyStream::async_teardown(beast::role_type role, TeardownHandler handler) {
  layer_->async_teardown(role, std::move(handler));
}

void teardown(beast::role_type role, AnyStream& stream, error_code& ec) { stream.teardown(role, ec); }

}  // namespace base::ws
