// The compiled part of Boost.Process v2 (built here once; the library is configured
// with BOOST_PROCESS_V2_SEPARATE_COMPILATION).
// Asio is compiled separately (base/boost_impl); in that mode Process's POSIX launcher
// misses the declaration of asio::detail::throw_error that Asio's inline code brings.
#include <boost/asio/detail/throw_error.hpp>
#include <boost/process/v2/src.hpp>
