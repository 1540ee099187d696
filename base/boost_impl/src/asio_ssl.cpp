// The compiled part of Asio's TLS layer for the whole program.
#include <boost/asio/ssl/impl/src.hpp>
