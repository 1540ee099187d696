// One asynchronous byte stream over either a plain TCP stream or TLS over one, for
// Beast's WebSocket and HTTP templates: code written over AnyStream instantiates those
// templates once for both kinds. Each read or write costs one virtual call and one
// type-erased completion handler; the stream kinds' own operations are compiled once,
// in any_stream.cpp.
//
// The TLS stream is handed over once its handshake is done (the handshake runs on the
// concrete stream); AnyStream only reads, writes and tears down. The TCP
// stream at the bottom of either kind stays reachable (next_layer(), and so
// beast::get_lowest_layer) for time limits and for closing the socket.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace boost::beast {
template <class NextLayer>
class ssl_stream;  // <boost/beast/ssl/ssl_stream.hpp>
}  // namespace boost::beast

namespace base::ws {

// A buffer sequence copied into a type of its own, for the virtual calls: all of its
// buffers, in order, so each stream kind sees what the caller passed. Beast's WebSocket
// frames pass one or two buffers and fit in the object itself; an HTTP header (one
// buffer per field) goes to one shared block. Every operation of the stream kind behind
// holds a copy, so the object stays small.
template <class Buffer>
class BufferList {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t kInline = 4;

  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    const auto first = boost::asio::buffer_sequence_begin(sequence);
    const auto last = boost::asio::buffer_sequence_end(sequence);
    size_ = static_cast<std::size_t>(std::distance(first, last));
    Buffer* out = inline_.data();
    if (size_ > kInline) {
      auto spilled = std::make_shared<std::vector<Buffer>>(size_);
      out = spilled->data();
      spilled_ = std::move(spilled);
    }
    for (auto it = first; it != last; ++it) *out++ = Buffer(*it);
  }

  [[nodiscard]] const Buffer* begin() const noexcept { return spilled_ ? spilled_->data() : inline_.data(); }
  [[nodiscard]] const Buffer* end() const noexcept { return begin() + size_; }

 private:
  std::array<Buffer, kInline> inline_;
  std::shared_ptr<const std::vector<Buffer>> spilled_;
  std::size_t size_ = 0;
};

using MutableBufferList = BufferList<boost::asio::mutable_buffer>;
using ConstBufferList = BufferList<boost::asio::const_buffer>;

// A completion handler behind any_completion_handler, with its associated executor kept
// as an any_io_executor: Beast's operations post their completions through the
// handler's executor with blocking.never, which Boost 1.81's any_completion_executor
// cannot be asked for. The allocator, the cancellation slot and the continuation hint
// are the handler's own.
template <class Signature>
class ErasedHandler;

template <class... Args>
class ErasedHandler<void(Args...)> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using allocator_type = typename boost::asio::any_completion_handler<void(Args...)>::allocator_type;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  // `fallback` is the executor of the stream, for a handler that has none of its own.
  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        continuation_(is_continuation(handler)),
        handler_(std::forward<Handler>(handler)) {}
  ErasedHandler(ErasedHandler&&) noexcept = default;
  // Boost 1.81's any_completion_handler assigns by wrapping once more: handlers are
  // moved into place, never assigned.
  ErasedHandler& operator=(ErasedHandler&&) = delete;
  ~ErasedHandler() = default;

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }
  [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
    return handler_.get_cancellation_slot();
  }

  void operator()(Args... args) { handler_(std::forward<Args>(args)...); }

  friend bool asio_handler_is_continuation(ErasedHandler* self) { return self->continuation_; }

 private:
  template <class Handler>
  static bool is_continuation(Handler& handler) {
    using boost::asio::asio_handler_is_continuation;
    return asio_handler_is_continuation(std::addressof(handler));
  }

  executor_type executor_;
  bool continuation_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TransferSignature = void(boost::system::error_code, std::size_t);
  using TransferHandler = ErasedHandler<TransferSignature>;
  using TeardownHandler = ErasedHandler<void(boost::system::error_code)>;

  // The initiations of the two transfers, for async_initiate.
  class ReadInitiation {
   public:
    explicit ReadInitiation(AnyStream* stream) noexcept : stream_(stream) {}
    [[nodiscard]] executor_type get_executor() const noexcept { return stream_->get_executor(); }
    template <class Handler>
    void operator()(Handler&& handler, const MutableBufferList& buffers) const {
      stream_->start_read(buffers, TransferHandler(std::forward<Handler>(handler), stream_->executor_));
    }

   private:
    AnyStream* stream_;
  };

  class WriteInitiation {
   public:
    explicit WriteInitiation(AnyStream* stream) noexcept : stream_(stream) {}
    [[nodiscard]] executor_type get_executor() const noexcept { return stream_->get_executor(); }
    template <class Handler>
    void operator()(Handler&& handler, const ConstBufferList& buffers) const {
      stream_->start_write(buffers, TransferHandler(std::forward<Handler>(handler), stream_->executor_));
    }

   private:
    AnyStream* stream_;
  };

  explicit AnyStream(boost::beast::tcp_stream stream);
  explicit AnyStream(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] bool is_tls() const noexcept;
  // The TCP stream at the bottom, under TLS when there is TLS; what Beast's
  // get_lowest_layer reaches.
  [[nodiscard]] boost::beast::tcp_stream& next_layer() noexcept;

  template <class MutableBufferSequence,
            class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token = {})
      -> decltype(boost::asio::async_initiate<ReadToken, TransferSignature>(
          std::declval<ReadInitiation>(), token, std::declval<MutableBufferList>())) {
    return boost::asio::async_initiate<ReadToken, TransferSignature>(ReadInitiation{this}, token,
                                                                     MutableBufferList(buffers));
  }

  template <class ConstBufferSequence,
            class WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token = {})
      -> decltype(boost::asio::async_initiate<WriteToken, TransferSignature>(
          std::declval<WriteInitiation>(), token, std::declval<ConstBufferList>())) {
    return boost::asio::async_initiate<WriteToken, TransferSignature>(WriteInitiation{this}, token,
                                                                      ConstBufferList(buffers));
  }

  // The WebSocket teardown of the stream kind behind, as Beast does it: TCP shuts the
  // sending side, reads to the end and closes; TLS shuts TLS down first.
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void async_teardown(boost::beast::role_type role, TeardownHandler handler);

  // The stream kind behind: one virtual call per operation.
  class Layer;

 private:
  void start_read(const MutableBufferList& buffers, TransferHandler handler);
  void start_write(const ConstBufferList& buffers, TransferHandler handler);

  std::unique_ptr<Layer> layer_;
  executor_type executor_;
};

// Beast's WebSocket stream finds these by argument-dependent lookup.
void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  const AnyStream::executor_type executor = stream.get_executor();
  stream.async_teardown(role, AnyStream::TeardownHandler(std::forward<Handler>(handler), executor));
}

}  // namespace base::ws
