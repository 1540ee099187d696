// The compiled part of Boost.Process v2 (built here once; the library is configured
// with BOOST_PROCESS_V2_SEPARATE_COMPILATION).
#include <boost/process/v2/src.hpp>
