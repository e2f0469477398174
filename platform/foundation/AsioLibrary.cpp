// asio is built in its separate-compilation mode (ASIO_SEPARATE_COMPILATION, set for every user of the
// platform library): its non-template implementation is compiled here, once, instead of inline in every
// object file that includes an asio header.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
