// The one translation unit that compiles Asio (with its TLS layer) for the whole program;
// every other file sees only declarations, under BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
