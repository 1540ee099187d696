// The compiled part of Beast for the whole program (BOOST_BEAST_SEPARATE_COMPILATION):
// HTTP parser, WebSocket handshake and framing helpers, SHA-1, Base64 and its zlib.
#include <boost/beast/src.hpp>
